#include "codecs/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "streams/streams.h"

namespace lightbox {
namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxWidth = 12;
// Code sizes up to 11 still leave the clear and end codes inside the 12-bit table; files use 10 and 11.
constexpr int kMaxCodeSize = 11;

// Where a streamed code stream comes from: Pull fills up to cap bytes and answers how many (0 = no more).
class CodeSource {
 public:
  virtual ~CodeSource() = default;
  virtual size_t Pull(uint8_t* dest, size_t cap) = 0;
};

// Codes are packed least significant bit first. The data is used up when fewer bits are left than a code
// needs: a cut code or the padding of the last byte is not data. The data is either all in memory or pulled
// from a source into a chunk as it is used; the checks then top the chunk up first, so they see what they
// would see with all of the data in memory.
template <bool kStreamed>
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) requires(!kStreamed) : data_(data), size_(size) {}
  explicit BitReader(CodeSource& src) requires kStreamed : src_(&src), chunk_(kChunk + 8) {
    data_ = chunk_.data();
    TopUp();
  }
  int Read(int width) {
    if (bits_ < width) Refill(width);
    const int code = int(acc_ & ((uint64_t(1) << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return code;
  }
  // Back to the first bit; a streamed reader has not moved its chunk by then (its first chunk holds at
  // least eight bytes unless that is all the data).
  void Reset() { pos_ = 0, acc_ = 0, bits_ = 0; }
  bool UsedUp(int width) {
    if constexpr (kStreamed)
      if (size_ - pos_ < 2 && src_) [[unlikely]]
        TopUp();
    return size_ - pos_ < 2 && RemainingBits() < uint64_t(width);
  }
  bool HasData() const { return size_ > 0; }
  bool BytesLeft() {
    if constexpr (kStreamed)
      if (size_ == pos_ && src_) TopUp();
    return RemainingBits() >= 8;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  uint64_t RemainingBits() const { return uint64_t(bits_) + 8 * uint64_t(size_ - pos_); }
  // Moves the unread bytes to the front of the chunk and fills the rest from the source.
  void TopUp() {
    if (!src_) return;
    const size_t keep = size_ - pos_;
    std::memmove(chunk_.data(), chunk_.data() + pos_, keep);
    pos_ = 0;
    size_ = keep;
    while (size_ < kChunk) {
      const size_t got = src_->Pull(chunk_.data() + size_, kChunk - size_);
      if (got == 0) {
        src_ = nullptr;  // used up: from here on the chunk is all the data there is
        break;
      }
      size_ += got;
    }
  }
  void Refill(int width) {
    if constexpr (kStreamed)
      if (size_ - pos_ < 8 && src_) TopUp();
    if (size_ - pos_ >= 8) {
      // Whole bytes up to 56..63 bits; bits above them are the next bytes again, so OR-ing is harmless.
      uint64_t w;
      std::memcpy(&w, data_ + pos_, 8);
      acc_ |= w << bits_;
      pos_ += size_t(63 - bits_) >> 3;
      bits_ |= 56;
      return;
    }
    while (bits_ <= 56 && pos_ < size_) {
      acc_ |= uint64_t(data_[pos_++]) << bits_;
      bits_ += 8;
    }
    // A code cut by the end of the data is completed with zero bits.
    if (bits_ < width) {
      acc_ &= (uint64_t(1) << bits_) - 1;
      bits_ = width;
    }
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
  CodeSource* src_ = nullptr;
  std::vector<uint8_t> chunk_;
};

// Each table string is stored once in the output already written: the entry made from the previous code
// and the first byte of the current one covers the previous code's output and that byte, which follow each
// other. Emitting a code is then a copy from earlier output, as in LZ77.
struct CodeTable {
  const uint8_t* source[kMaxCodes];  // where the string is: earlier output, or rootBytes for a root code
  uint16_t length[kMaxCodes];
  uint8_t
      rootBytes[(1 << kMaxCodeSize) + 8];  // root code i is the byte i & 0xFF; padded for eight-byte reads
};

// A window over the output, for decoding a frame without holding all of it: when a string does not fit,
// Slide hands the finished rows to the sink and drops every byte before the oldest one still needed (the
// first unfinished row, and the strings the code table points at), growing the window instead when that
// would not make room.
class OutputWindow {
 public:
  using Sink = std::function<void(size_t streamRow, const uint8_t* indices)>;
  OutputWindow(size_t rowBytes, size_t total, const Sink& sink)
      : row_(rowBytes), total_(total), sink_(sink), buf_(std::min(total, std::max(kMin, 4 * rowBytes)) + 8) {}
  uint8_t* data() { return buf_.data(); }
  size_t capacity() const { return buf_.size() - 8; }  // the last 8 bytes take eight-byte copies' overrun
  size_t base() const { return base_; }                // the stream position of data()[0]

  // Makes room for need bytes at pos (relative to data()); moves table pointers, pos and prevPos along.
  // Rare (once per window): kept out of line so that the decoder's loop stays small.
  [[gnu::noinline]] void Slide(size_t& pos, size_t& prevPos, size_t need, const uint8_t** source, int first,
                               int end) {
    const size_t produced = base_ + pos;
    while (flushed_ + 1 <= produced / row_) Flush(flushed_++);
    size_t keep = std::min(flushed_ * row_, base_ + prevPos);
    for (int c = first; c < end; ++c) keep = std::min(keep, base_ + size_t(source[c] - buf_.data()));
    const size_t drop = keep - base_;
    uint8_t* old = buf_.data();
    if (pos - drop + need > capacity()) {
      // Too much still needed: a bigger window, as large as the rest of the frame at most.
      std::vector<uint8_t> bigger(std::min(std::max(2 * capacity(), pos - drop + need), total_ - keep) + 8);
      std::memcpy(bigger.data(), old + drop, pos - drop);
      buf_.swap(bigger);
    } else {
      std::memmove(old, old + drop, pos - drop);
    }
    for (int c = first; c < end; ++c) source[c] = buf_.data() + (source[c] - old) - drop;
    pos -= drop, prevPos -= drop, base_ = keep;
  }
  // Hands out every row from the first unfinished one: produced bytes, then zeros.
  void Finish(size_t produced) {
    const size_t rows = total_ / row_;
    std::vector<uint8_t> zero;
    for (; flushed_ < rows; ++flushed_) {
      const size_t start = flushed_ * row_;
      if (start + row_ <= produced) {
        Flush(flushed_);
        continue;
      }
      if (zero.empty()) zero.resize(row_);
      const size_t have = produced > start ? produced - start : 0;
      if (have) std::memcpy(zero.data(), buf_.data() + (start - base_), have);
      std::memset(zero.data() + have, 0, row_ - have);
      sink_(flushed_, zero.data());
    }
  }

 private:
  static constexpr size_t kMin = 256 * 1024;
  void Flush(size_t r) { sink_(r, buf_.data() + (r * row_ - base_)); }
  size_t row_, total_;
  const Sink& sink_;
  std::vector<uint8_t> buf_;
  size_t base_ = 0, flushed_ = 0;
};

// Decodes into out, total bytes in stream order. produced receives how many bytes were stored; with
// overcopy, up to 7 bytes after them may have been written too. With a window, out is the window's and
// total the whole frame's; the window slides as it fills.
template <bool kStreamed>
bool DecodeLinear(CodeTable& t, BitReader<kStreamed>& br, int cs, uint8_t* out, size_t total,
                  size_t& produced, bool overcopy, OutputWindow* window = nullptr) {
  const int clear = 1 << cs, end = clear + 1;
  for (int i = 0; i < clear; ++i) {
    t.rootBytes[i] = uint8_t(i);
    t.source[i] = t.rootBytes + i;
    t.length[i] = 1;
  }
  size_t pos = 0, prevPos = 0;
  // Without a window: positions are stream positions and the buffer holds all of them.
  size_t cap = window ? window->capacity() : total, left = total;  // room in out; stream bytes still to come
  int nextFree = clear + 2;
  auto emit = [&](int c) __attribute__((always_inline)) {
    const size_t len = t.length[c];
    if constexpr (kStreamed) {
      if (pos + len + 8 > cap && pos < left) [[unlikely]] {
        window->Slide(pos, prevPos, len + 8, t.source, end + 1, nextFree);
        out = window->data();
        cap = window->capacity();
        left = total - window->base();
      }
    }
    const uint8_t* s = t.source[c];
    uint8_t* d = out + pos;
    // Eight bytes at a time, possibly past len (those are written again later), when the source is at least
    // eight bytes behind and there is room; otherwise byte by byte, which also repeats overlapping sources.
    if (overcopy && pos + len + 8 <= (kStreamed ? std::min(cap, left) : total) &&
        uintptr_t(d) - uintptr_t(s) >= 8) {
      prevPos = pos;
      for (size_t i = 0; i < len; i += 8) std::memcpy(d + i, s + i, 8);
      pos += len;
      return;
    }
    if (pos >= left) return;  // bytes below the last row are dropped
    prevPos = pos;
    const size_t n = std::min(len, left - pos);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    pos += len;
  };
  struct Done {
    size_t& produced;
    size_t& pos;
    size_t& left;
    size_t total;
    ~Done() { produced = total - left + std::min(pos, left); }
  } done{produced, pos, left, total};

  int codeWidth = cs + 1, limit = 1 << codeWidth;
  int prev = 0;
  auto addEntry = [&] {
    t.source[nextFree] = out + prevPos;
    t.length[nextFree] = uint16_t(t.length[prev] + 1);
    ++nextFree;
    // At width 12 the table stays full until the next clear code.
    if (nextFree == limit && codeWidth < kMaxWidth) {
      limit <<= 1;
      ++codeWidth;
    }
  };

  int code = br.Read(codeWidth);
  if (code != clear) {
    // No leading clear code: decode from the first bit as if one had been read.
    br.Reset();
    code = clear;
  }
  while (code != end) {
    if (code == clear) {
      codeWidth = cs + 1;
      nextFree = end + 1;
      limit = 1 << codeWidth;
      do {
        if (br.UsedUp(codeWidth)) return true;
        code = br.Read(codeWidth);
      } while (code == clear);
      // An end code right after a clear code is only valid at the end of the data.
      if (code == end) return !br.BytesLeft();
      if (code >= nextFree) code = 0;
      emit(code);
    } else if (code < nextFree) {
      // The new entry ends with this code's first byte, which emit writes right after the previous string.
      if (nextFree < kMaxCodes) addEntry();
      emit(code);
    } else if (code == nextFree) {
      addEntry();
      emit(code);
    } else {
      return false;
    }
    prev = code;
    if (br.UsedUp(codeWidth)) return true;
    code = br.Read(codeWidth);
  }
  return true;
}

// The stream order of an interlaced frame's rows.
std::vector<int32_t> InterlacedRows(int32_t height) {
  std::vector<int32_t> rows;
  rows.reserve(size_t(height));
  for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
    for (int32_t y = start; y < height; y += step) rows.push_back(y);
  return rows;
}

}  // namespace

bool DecodeGIFLZWCodes(const uint8_t* codes, size_t length, int minCodeSize, int32_t height, int32_t width,
                       bool interlaced, uint8_t* buffer, size_t* produced) {
  if (produced) *produced = 0;
  if (minCodeSize < 2 || minCodeSize > kMaxCodeSize) return false;
  if (length == 0) return true;
  const size_t total = (width > 0 && height > 0) ? size_t(width) * size_t(height) : 0;
  // About 40 KiB of tables: on the heap, so deep call stacks of worker threads are not at risk.
  auto table = std::make_unique<CodeTable>();
  size_t got = 0;
  bool ok;
  BitReader<false> br(codes, length);
  if (!interlaced) {
    ok = DecodeLinear(*table, br, minCodeSize, buffer, total, got, produced != nullptr);
  } else {
    // Rows arrive in pass order: decode in that order, then put each row in its place. Data beyond the
    // fourth pass is surplus and dropped.
    auto linear = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(total, 1));
    ok = DecodeLinear(*table, br, minCodeSize, linear.get(), total, got, true);
    const std::vector<int32_t> rows = InterlacedRows(height);
    for (size_t k = 0; k * size_t(width) < got; ++k)
      std::memcpy(buffer + size_t(rows[k]) * size_t(width), linear.get() + k * size_t(width),
                  std::min(size_t(width), got - k * size_t(width)));
  }
  if (produced) *produced = got;
  return ok;
}

namespace {

// The data sub-blocks from the stream's position, up to the terminator or the end of the stream (a cut
// block gives what it has).
class SubBlockSource : public CodeSource {
 public:
  explicit SubBlockSource(TStream& s) : s_(s) {}
  size_t Pull(uint8_t* dest, size_t cap) override {
    size_t n = 0;
    while (n < cap && !done_) {
      if (left_ == 0) {
        uint8_t len = 0;
        if (!s_.TryReadU8(len) || len == 0) {
          done_ = true;
          break;
        }
        left_ = len;
      }
      const size_t want = std::min(cap - n, left_);
      const int64_t got = std::max<int64_t>(s_.Read(dest + n, int64_t(want)), 0);
      n += size_t(got), left_ -= size_t(got);
      if (size_t(got) < want) done_ = true;
    }
    return n;
  }

 private:
  TStream& s_;
  size_t left_ = 0;
  bool done_ = false;
};

}  // namespace

bool DecodeGIFLZWRows(TStream& stream, int minCodeSize, int32_t height, int32_t width, bool interlaced,
                      const std::function<void(int32_t row, const uint8_t* indices)>& row, size_t* produced) {
  if (produced) *produced = 0;
  if (minCodeSize < 2 || minCodeSize > kMaxCodeSize || width <= 0 || height <= 0) return false;
  const size_t total = size_t(width) * size_t(height);
  const std::vector<int32_t> order = interlaced ? InterlacedRows(height) : std::vector<int32_t>();
  const OutputWindow::Sink sink = [&](size_t k, const uint8_t* p) {
    row(interlaced ? order[k] : int32_t(k), p);
  };
  OutputWindow window(size_t(width), total, sink);
  SubBlockSource src(stream);
  BitReader<true> br(src);
  size_t got = 0;
  bool ok = true;
  if (br.HasData()) {
    auto table = std::make_unique<CodeTable>();
    ok = DecodeLinear(*table, br, minCodeSize, window.data(), total, got, true, &window);
  }
  window.Finish(got);
  if (produced) *produced = got;
  return ok;
}

void DecodeGIFLZW(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* buffer,
                  bool rawMode) {
  const int64_t p0 = stream.Position();
  int cs = 8;
  if (!rawMode) {
    uint8_t b = 0;
    if (!stream.TryReadU8(b)) return;
    cs = b;
  }
  if (cs < 2 || cs > kMaxCodeSize) {
    stream.SetPosition(p0);
    return;
  }
  std::vector<uint8_t> codes;
  if (rawMode) {
    const int64_t n = stream.Remaining();
    codes.resize(size_t(n));
    codes.resize(size_t(stream.Read(codes.data(), n)));
  } else {
    uint8_t block[255];
    for (;;) {
      uint8_t len = 0;
      if (!stream.TryReadU8(len) || len == 0) break;
      const int64_t got = stream.Read(block, len);
      codes.insert(codes.end(), block, block + got);
      if (got < len) break;
    }
  }
  if (codes.empty()) return;
  if (!DecodeGIFLZWCodes(codes.data(), codes.size(), cs, height, width, interlaced, buffer))
    stream.SetPosition(p0);
}

}  // namespace lightbox
