#include "codecs/tiff_lzw.h"

#include <algorithm>
#include <cstring>

#include "codecs/bit_reverse.h"
#include "codecs/gif_lzw.h"

namespace lightbox {

namespace {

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

}  // namespace lightbox
