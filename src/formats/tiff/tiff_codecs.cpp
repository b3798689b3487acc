#include "formats/tiff/tiff_codecs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "formats/gif/gif_lzw.h"
#include "image/ie_types.h"
#include "streams/inflate.h"

namespace lightbox {

namespace {
constexpr uint8_t Reverse8(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
struct ReverseTable {
  uint8_t v[256];
  constexpr ReverseTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = Reverse8(uint8_t(i));
  }
};
constexpr ReverseTable kReverse;

constexpr int32_t kClear = 256, kEnd = 257, kFirstFree = 258, kTableSize = 4096;
// The most output one input byte of LZW data can give.
constexpr uint64_t kMaxExpansion = 1366;
// The one-byte strings of the table, 8 bytes apart, in front of the output: every code is then copied the
// same way, whether a literal or a longer string.
constexpr size_t kLiteralArea = 256 * 8;
// Room past the output for the longest string and the overrun of the copy below.
constexpr size_t kSlack = kTableSize + 8;
// Output that no row and no table entry needs any more is dropped once it is this long: a strip's
// decoder then holds about a row and the strings since the last clear code, not the whole strip.
constexpr size_t kCompactAt = 64 * 1024;

// Copies an LZW string from earlier output (src + len <= dst). Short strings move 8 bytes at a time: the
// string just before is often the source, and loads that match its stores are forwarded from them. Bytes
// written past the string's end are overwritten by the strings that follow.
inline void CopyString(uint8_t* dst, const uint8_t* src, uint32_t len) {
  if (len > 32) {
    std::memcpy(dst, src, len);
    return;
  }
  for (uint32_t i = 0; i < len; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    std::memcpy(dst + i, &v, 8);
  }
}
}  // namespace

const uint8_t kTIFFBitReverse[256] = {
#define R4(n) kReverse.v[n], kReverse.v[n + 1], kReverse.v[n + 2], kReverse.v[n + 3]
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

void ReverseTIFFBits(uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) data[i] = kTIFFBitReverse[data[i]];
}

// ---- LZW ------------------------------------------------------------------------------------------------

TIFFLZWDecoder::TIFFLZWDecoder(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder,
                               size_t rowSize, bool writableRows) {
  Start(input, rowsPerStrip, fillOrder, rowSize, writableRows);
}

void TIFFLZWDecoder::Start(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder,
                           size_t rowSize, bool writableRows) {
  in_ = input, fillOrder_ = fillOrder, rowSize_ = rowSize, writable_ = writableRows;
  inPos_ = 0, acc_ = 0, nbits_ = 0;
  width_ = 9, nextFree_ = kFirstFree, prev_ = -1, prevStart_ = 0;
  started_ = finished_ = error_ = false;
  outLen_ = consumed_ = 0;  // nothing to keep when the buffer grows
  // Old-style (bit-reversed) LZW is recognised by its first two bytes. It is GIF's code stream: the whole
  // block is decoded at once by the GIF decoder in raw mode, and rows are then handed out one by one.
  oldStyle_ = in_.size() >= 2 && in_[0] == 0 && (in_[1] & 1);
  if (oldStyle_) {
    // No more rows than the codes can fill: 12-bit codes give at most 4094 bytes each between clears.
    const uint64_t reach = rowSize_ ? (uint64_t(in_.size()) * kMaxExpansion + rowSize_ - 1) / rowSize_ : 0;
    const int32_t rows = int32_t(std::clamp<uint64_t>(reach, 1, uint64_t(std::max(rowsPerStrip, 1))));
    const size_t bytes = rowSize_ * size_t(rows + 1);  // one spare row of zeros for rows past the block
    Reserve(bytes);
    std::memset(out_.get(), 0, bytes);
    if (rowSize_ > 0 && rowSize_ <= size_t(INT32_MAX))
      DecodeGIFLZWCodes(in_.data(), in_.size(), 8, rows, int32_t(rowSize_), false, out_.get());
    outLen_ = rowSize_ * size_t(rows);
    finished_ = true;
    return;
  }
  // Byte kLiteralArea is a spare in front of the output: a block that does not begin with a clear code
  // treats its first literal as having been written there.
  const size_t expected = size_t(std::max(rowsPerStrip, 1)) * rowSize_;
  Reserve(kLiteralArea + 1 + std::min<size_t>(expected, kCompactAt + 2 * rowSize_) + kSlack);
  outLen_ = consumed_ = kLiteralArea + 1;
  tableBase_ = kLiteralArea;
  std::memset(out_.get(), 0, kLiteralArea + 1);
  if (writable_) row_.resize(rowSize_);
  table_.resize(kTableSize);
  for (int i = 0; i < 256; ++i) {
    out_[size_t(i) * 8] = uint8_t(i);
    table_[size_t(i)] = Entry{uint32_t(i) * 8, 1, uint8_t(i)};
  }
}

void TIFFLZWDecoder::Reserve(size_t n) {
  if (n <= outCap_) return;
  // Not cleared: every byte a row is handed out from is written by the decoder first (or zeroed when the
  // data ends short of the row).
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (out_ && outLen_) std::memcpy(grown.get(), out_.get(), std::min(outLen_, outCap_));
  out_ = std::move(grown);
  outCap_ = n;
}

template <bool Reversed>
bool TIFFLZWDecoder::DecodeLoop() {
  // Locals for the hot loop (stores through the byte pointer could otherwise alias every member); written
  // back on every exit.
  const uint8_t* const in = in_.data();
  const size_t inSize = in_.size();
  size_t inPos = inPos_;
  uint64_t acc = acc_;
  int nbits = nbits_;
  int width = width_;
  // The next free code at which the code width grows: one code before the table size (early change).
  int32_t widthLimit = width < 12 ? (1 << width) - 1 : INT32_MAX;
  int32_t nextFree = nextFree_, prev = prev_;
  bool started = started_;
  Entry* const tab = table_.data();
  uint32_t prevFirst = prev >= 0 ? tab[prev].first : 0;
  uint32_t prevLen = prev >= 0 ? tab[prev].length : 0;
  size_t prevStart = prevStart_;
  uint8_t* const out = out_.get();
  size_t n = outLen_;
  const size_t target = consumed_ + rowSize_;
  bool ok = true, finished = false;

  while (n < target) {
    // Next code. The bit buffer takes 8 bytes at once where they are there (bits already held are
    // rewritten with the same values), else a byte at a time.
    if (nbits < width) {
      if (!Reversed && inPos + 8 <= inSize) [[likely]] {
        uint64_t w;
        std::memcpy(&w, in + inPos, 8);
        acc |= __builtin_bswap64(w) >> nbits;
        const int take = (63 - nbits) >> 3;
        inPos += size_t(take);
        nbits += take * 8;
      } else {
        while (nbits <= 56 && inPos < inSize) {
          uint64_t b = Reversed ? kTIFFBitReverse[in[inPos]] : in[inPos];
          ++inPos;
          acc |= b << (56 - nbits);
          nbits += 8;
        }
        if (nbits < width) {
          finished = true;
          break;
        }
      }
    }
    const int32_t code = int32_t(acc >> (64 - width));
    acc <<= width;
    nbits -= width;

    if (code >= kClear && code <= kEnd) [[unlikely]] {
      if (code == kEnd) {
        finished = true;
        break;
      }
      nextFree = kFirstFree;
      width = 9;
      widthLimit = 511;
      prev = -1;
      started = true;
      tableBase_ = n;  // no later string reaches back before this (a rare store, kept out of registers)
      continue;        // the next code is output without a new entry
    }
    if (!started) [[unlikely]] {
      started = true;
      // A block that does not begin with a clear code uses its first code as the previous one: as if that
      // literal had been written just before, in the spare byte.
      if (code < 256) {
        out[n - 1] = uint8_t(code);
        prev = code, prevFirst = uint32_t(code), prevLen = 1, prevStart = n - 1;
      }
    }
    uint32_t first, len;
    if (code < nextFree) [[likely]] {
      const Entry e = tab[code];
      first = e.first, len = e.length;
      CopyString(out + n, out + e.offset, len);
    } else if (code == nextFree && prev >= 0) {
      // The previous string and its own first byte; the previous string ends where this one starts.
      first = prevFirst, len = prevLen + 1;
      CopyString(out + n, out + prevStart, prevLen);
      out[n + prevLen] = uint8_t(prevFirst);
    } else {
      if (prev < 0) {
        error_ = true;  // a bad code right after a clear
        ok = false;
      } else {
        finished = true;  // a code beyond the table ends the data quietly
      }
      break;
    }
    if (prev >= 0) [[likely]] {
      if (nextFree < kTableSize) [[likely]] {
        // The previous string followed by this string's first byte: both already sit side by side.
        tab[nextFree] = Entry{uint32_t(prevStart), uint16_t(prevLen + 1), uint8_t(prevFirst)};
        if (++nextFree == widthLimit) {
          ++width;
          widthLimit = width < 12 ? (1 << width) - 1 : INT32_MAX;
        }
      } else {
        error_ = true;  // table overflow
        ok = false;
        break;
      }
    }
    prev = code, prevFirst = first, prevLen = len, prevStart = n;
    n += len;
  }
  if (finished) finished_ = true;
  inPos_ = inPos, acc_ = acc, nbits_ = nbits, width_ = width, nextFree_ = nextFree, prev_ = prev, outLen_ = n;
  prevStart_ = prevStart;
  started_ = started;
  return ok;
}

bool TIFFLZWDecoder::DecodeUntilRow() {
  if (finished_) return true;
  return fillOrder_ == 2 ? DecodeLoop<true>() : DecodeLoop<false>();
}

const uint8_t* TIFFLZWDecoder::NextRow() {
  if (error_) return nullptr;
  if (oldStyle_) {
    const uint8_t* row = out_.get() + std::min(consumed_, outLen_);
    consumed_ += rowSize_;
    return row;
  }
  Compact();
  // Room for this row and the longest string a code can add past it; output of earlier rows stays in place
  // while later strings may be copied from it.
  const size_t start = consumed_;
  const size_t need = start + rowSize_ + kSlack;
  if (outCap_ < need) Reserve(std::max(need, outCap_ + outCap_ / 2));
  if (!finished_ && !DecodeUntilRow()) return nullptr;
  // Data that ends inside the row leaves the rest of it zero.
  if (outLen_ < start + rowSize_) std::memset(out_.get() + outLen_, 0, start + rowSize_ - outLen_);
  consumed_ = start + rowSize_;
  if (!writable_) return out_.get() + start;
  // Callers may change the row in place (predictors); the block's output must stay as decoded.
  std::memcpy(row_.data(), out_.get() + start, rowSize_);
  return row_.data();
}

void TIFFLZWDecoder::Compact() {
  // The rows handed out are done with, and every string of the table starts at or after tableBase_.
  const size_t keep = std::min(tableBase_, consumed_), to = kLiteralArea + 1;
  if (keep < to + kCompactAt) return;
  const size_t delta = keep - to;
  std::memmove(out_.get() + to, out_.get() + keep, outLen_ - keep);
#ifndef NDEBUG
  // What was left behind is garbage from now on; make it look so, for the tests.
  std::memset(out_.get() + outLen_ - delta, 0xA5, delta);
#endif
  outLen_ -= delta, consumed_ -= delta, tableBase_ -= delta, prevStart_ -= delta;
  for (int32_t i = kFirstFree; i < nextFree_; ++i) table_[size_t(i)].offset -= uint32_t(delta);
}

const uint8_t* DecodeTIFFLZWRow(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder,
                                std::unique_ptr<TIFFLZWDecoder>& state, size_t rowSize, bool writableRows) {
  if (input.empty()) {
    state.reset();
    return nullptr;
  }
  if (!state) state = std::make_unique<TIFFLZWDecoder>(input, rowsPerStrip, fillOrder, rowSize, writableRows);
  return state->NextRow();
}

// ---- Deflate ---------------------------------------------------------------------------------------------

namespace {
// A zlib header of deflate data without a preset dictionary.
bool PlainZlibHeader(std::span<const uint8_t> in) {
  return in.size() > 2 && (in[0] & 0x0F) == 8 && (in[0] >> 4) <= 7 && !(in[1] & 0x20) &&
         ((unsigned(in[0]) << 8 | in[1]) % 31) == 0;
}

// Streaming inflate that keeps whatever a damaged stream yields before its damage.
std::vector<uint8_t> InflateStreamed(std::span<const uint8_t> input, size_t maxOutput) {
  std::vector<uint8_t> out;
  // Grow as the data inflates rather than trusting the expected size up front.
  size_t cap = std::min(maxOutput, std::max<size_t>(((input.size() * 4 + 255) / 256) * 256, 65536));
  out.resize(cap);
  z_stream zs{};
  const uint8_t* src = input.data();
  size_t left = input.size();
  // A well-formed zlib header is skipped and the body inflated raw: the trailing checksum would only
  // confirm what a data error already tells.
  const bool plainHeader = PlainZlibHeader(input);
  if (plainHeader) {
    src += 2;
    left -= 2;
  }
  if ((plainHeader ? inflateInit2(&zs, -15) : inflateInit(&zs)) != Z_OK) throw EIEException("Error");
  size_t done = 0;
  while (true) {
    if (done == out.size()) {
      if (out.size() >= maxOutput) break;
      out.resize(std::min(maxOutput, out.size() * 2));
    }
    // zlib counts in 32-bit units; feed large blocks in pieces.
    uInt inChunk = uInt(std::min<size_t>(left, 1u << 30));
    uInt outChunk = uInt(std::min<size_t>(out.size() - done, 1u << 30));
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = inChunk;
    zs.next_out = out.data() + done;
    zs.avail_out = outChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t usedIn = inChunk - zs.avail_in, produced = outChunk - zs.avail_out;
    src += usedIn;
    left -= usedIn;
    done += produced;
    if (rc == Z_STREAM_ERROR || rc == Z_VERSION_ERROR) {
      inflateEnd(&zs);
      throw EIEException("Error");
    }
    if (rc != Z_OK || (usedIn == 0 && produced == 0)) break;
  }
  inflateEnd(&zs);
  out.resize(done);
  return out;
}
}  // namespace

void InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput, std::vector<uint8_t>& out) {
  if (input.empty() || maxOutput == 0) {
    out.clear();
    return;
  }
  // A sound block inflates in one call into a buffer of its rows (the caller's, reused from block to block;
  // only its growth is cleared, as the inflated bytes overwrite it). Deflate expands at most 1032 times, so
  // a block that claims more rows than its bytes can give is not given room for them.
  const size_t room =
      std::min(maxOutput, input.size() > SIZE_MAX / 1032 ? SIZE_MAX : input.size() * 1032 + 64);
  out.resize(room);
  size_t produced = 0;
  // As in the streamed inflate, the body under a plain zlib header is inflated raw: the trailing checksum
  // would only confirm what a data error already tells.
  const TInflateResult result = PlainZlibHeader(input)
                                    ? InflateRawKnownSize(input.subspan(2), out.data(), out.size(), produced)
                                    : InflateZlibKnownSize(input, out.data(), out.size(), produced);
  if (result == TInflateResult::Complete) {
    out.resize(produced);
    return;
  }
  // Damaged data, a bad checksum or more data than the rows hold: inflate as a stream, which keeps the
  // rows before the damage and stops at the block's rows.
  out = InflateStreamed(input, maxOutput);
}

std::vector<uint8_t> InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput) {
  std::vector<uint8_t> out;
  InflateTIFFBlock(input, maxOutput, out);
  return out;
}

// ---- PackBits --------------------------------------------------------------------------------------------

size_t UnpackBitsRow(std::span<const uint8_t> input, size_t& cursor, uint8_t* row, size_t rowSize,
                     int fillOrder) {
  auto at = [&](size_t i) { return fillOrder == 2 ? kTIFFBitReverse[input[i]] : input[i]; };
  size_t out = 0, n = input.size();
  while (out < rowSize && cursor < n) {
    int h = int8_t(at(cursor++));
    if (h >= 0) {
      size_t count = std::min<size_t>(size_t(h) + 1, n - cursor);
      size_t keep = std::min(count, rowSize - out);
      if (fillOrder == 2)
        for (size_t i = 0; i < keep; ++i) row[out + i] = kTIFFBitReverse[input[cursor + i]];
      else
        std::memcpy(row + out, input.data() + cursor, keep);
      out += keep;
      cursor += count;
    } else if (h != -128) {
      if (cursor >= n) break;
      uint8_t v = at(cursor++);
      size_t keep = std::min<size_t>(size_t(1 - h), rowSize - out);
      std::memset(row + out, v, keep);
      out += keep;
    }
  }
  return out;
}

// ---- Sub-byte samples ------------------------------------------------------------------------------------

void UnpackTIFFSamples(const uint8_t* src, uint8_t* dst, int bps, size_t count, bool scaleGray) {
  uint8_t scale = 1;
  if (scaleGray) scale = bps == 4 ? 17 : bps == 2 ? 85 : bps == 7 ? 2 : 1;
  if (bps == 4) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      uint8_t b = src[i >> 1];
      dst[i] = uint8_t((b >> 4) * scale);
      dst[i + 1] = uint8_t((b & 15) * scale);
    }
    if (count & 1) dst[count - 1] = uint8_t((src[count >> 1] >> 4) * scale);
    return;
  }
  const unsigned mask = (1u << bps) - 1;
  uint64_t bit = 0;
  for (size_t i = 0; i < count; ++i, bit += unsigned(bps)) {
    size_t byte = size_t(bit >> 3);
    unsigned shift = unsigned(bit & 7);
    // Samples of up to 7 bits span at most two bytes.
    unsigned word = unsigned(src[byte]) << 8;
    if (shift + unsigned(bps) > 8) word |= src[byte + 1];
    dst[i] = uint8_t(((word >> (16 - shift - unsigned(bps))) & mask) * scale);
  }
}

}  // namespace lightbox
