#include "formats/gif/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "io/streams.h"

namespace lightbox {
namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxWidth = 12;

// Codes are packed least significant bit first. The data is used up when fewer bits are left than a code
// needs: a cut code or the padding of the last byte is not data.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int Read(int width) {
    while (bits_ < width) {
      // A code cut by the end of the data is completed with zero bits.
      uint32_t b = pos_ < size_ ? data_[pos_] : 0;
      ++pos_;
      acc_ |= b << bits_;
      bits_ += 8;
    }
    int code = int(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return code;
  }
  void Reset() { pos_ = 0, acc_ = 0, bits_ = 0; }
  bool UsedUp(int width) const {
    const size_t left = pos_ < size_ ? size_ - pos_ : 0;
    return left < 2 && size_t(bits_) + 8 * left < size_t(width);
  }
  // Whole bytes not yet taken (the bits left of the current byte are always fewer than 8).
  bool BytesLeft() const { return pos_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// Output cursor for interlaced frames: rows 0, 8, 16...; 4, 12...; 2, 6...; 1, 3, ...
class InterlacedOutput {
 public:
  InterlacedOutput(uint8_t* buffer, int32_t width, int32_t height)
      : buf_(buffer), width_(width), height_(height), done_(width <= 0 || height <= 0) {}
  void Put(const uint8_t* s, size_t n) {
    while (n > 0 && !done_) {
      size_t k = std::min(n, size_t(width_ - col_));
      std::memcpy(buf_ + size_t(row_) * size_t(width_) + size_t(col_), s, k);
      col_ += int32_t(k), s += k, n -= k;
      if (col_ == width_) NextRow();
    }
  }

 private:
  void NextRow() {
    col_ = 0;
    row_ += step_;
    while (row_ >= height_) {
      if (pass_ > 0) step_ /= 2;
      ++pass_;
      row_ = step_ / 2;
      // Data beyond the fourth pass is surplus: drop it rather than paint over decoded rows.
      if (pass_ >= 4) {
        done_ = true;
        return;
      }
    }
  }
  uint8_t* buf_;
  int32_t width_, height_;
  int32_t row_ = 0, col_ = 0, pass_ = 0, step_ = 8;
  bool done_;
};

struct CodeTable {
  uint16_t prefix[kMaxCodes];
  uint8_t suffix[kMaxCodes];
  uint8_t first[kMaxCodes];
  uint16_t length[kMaxCodes];
  uint8_t stack[kMaxCodes];
};

template <bool kInterlaced>
bool Decode(CodeTable& t, const uint8_t* data, size_t size, int cs, int32_t height, int32_t width,
            uint8_t* out) {
  const int clear = 1 << cs, end = clear + 1;
  for (int i = 0; i < clear; ++i) {
    t.prefix[i] = 0;
    t.suffix[i] = t.first[i] = uint8_t(i);
    t.length[i] = 1;
  }
  const size_t total = (width > 0 && height > 0) ? size_t(width) * size_t(height) : 0;
  size_t pos = 0;  // linear output position (not interlaced)
  InterlacedOutput iout(out, width, height);

  // Writes the string of code c (its length known) at the cursor.
  auto emit = [&](int c) {
    const size_t len = t.length[c];
    if constexpr (!kInterlaced) {
      if (pos >= total) return;
      if (pos + len <= total) {
        uint8_t* d = out + pos + len - 1;
        while (c >= clear) {
          *d-- = t.suffix[c];
          c = t.prefix[c];
        }
        *d = t.suffix[c];
        pos += len;
        return;
      }
    }
    uint8_t* d = t.stack + kMaxCodes - 1;
    while (c >= clear) {
      *d-- = t.suffix[c];
      c = t.prefix[c];
    }
    *d = t.suffix[c];
    if constexpr (kInterlaced) {
      iout.Put(d, len);
    } else {
      const size_t k = total - pos;  // the string runs past the last row: keep what fits
      std::memcpy(out + pos, d, k);
      pos = total;
    }
  };

  BitReader br(data, size);
  int codeWidth = cs + 1, limit = 1 << codeWidth, nextFree = clear + 2;
  auto addEntry = [&](int prev, uint8_t suffix) {
    t.prefix[nextFree] = uint16_t(prev);
    t.suffix[nextFree] = suffix;
    t.first[nextFree] = t.first[prev];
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
  int prev = 0;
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
      emit(code);
      if (nextFree < kMaxCodes) addEntry(prev, t.first[code]);
    } else if (code == nextFree) {
      addEntry(prev, t.first[prev]);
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

}  // namespace

bool DecodeGIFLZWCodes(const uint8_t* codes, size_t length, int minCodeSize, int32_t height, int32_t width,
                       bool interlaced, uint8_t* buffer) {
  if (minCodeSize < 2 || minCodeSize > 9) return false;
  if (length == 0) return true;
  // About 28 KiB of tables: on the heap, so deep call stacks of worker threads are not at risk.
  auto table = std::make_unique<CodeTable>();
  return interlaced ? Decode<true>(*table, codes, length, minCodeSize, height, width, buffer)
                    : Decode<false>(*table, codes, length, minCodeSize, height, width, buffer);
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
  if (cs < 2 || cs > 9) {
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
