#include "formats/tiff/tiff_codecs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "image/ie_types.h"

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
                               size_t rowSize)
    : in_(input), fillOrder_(fillOrder), rowSize_(rowSize) {
  bitEnd_ = uint64_t(in_.size()) * 8;
  out_.assign(rowSize_ + 1, 0);
  // Old-style (bit-reversed) LZW is recognised by its first two bytes.
  oldStyle_ = in_.size() >= 2 && in_[0] == 0 && (in_[1] & 1);
  (void)rowsPerStrip;
  prefix_.assign(kTableSize, -1);
  suffix_.assign(kTableSize, 0);
  first_.assign(kTableSize, 0);
  length_.assign(kTableSize, 1);
  for (int i = 0; i < 256; ++i) suffix_[i] = first_[i] = uint8_t(i);
  ResetTable();
}

void TIFFLZWDecoder::ResetTable() {
  nextFree_ = kFirstFree;
  width_ = 9;
}

uint32_t TIFFLZWDecoder::ReadCode() {
  if (oldStyle_) {
    // Old-style codes are packed least significant bit first, as in GIF.
    size_t at = size_t(bitPos_ >> 3);
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < in_.size(); ++i) v |= uint32_t(in_[at + i]) << (8 * i);
    v >>= (bitPos_ & 7);
    bitPos_ += uint64_t(width_);
    return v & ((1u << width_) - 1);
  }
  // Four bytes at the byte holding bitPos, big-endian; bytes past the input read as 0.
  size_t at = size_t(bitPos_ >> 3);
  uint32_t v = 0;
  if (at + 4 <= in_.size()) {
    const uint8_t* p = in_.data() + at;
    if (fillOrder_ == 2)
      v = uint32_t(kTIFFBitReverse[p[0]]) << 24 | uint32_t(kTIFFBitReverse[p[1]]) << 16 |
          uint32_t(kTIFFBitReverse[p[2]]) << 8 | kTIFFBitReverse[p[3]];
    else
      v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  } else {
    for (size_t i = 0; i < 4; ++i) {
      uint8_t b = at + i < in_.size() ? in_[at + i] : 0;
      if (fillOrder_ == 2) b = kTIFFBitReverse[b];
      v = v << 8 | b;
    }
  }
  v <<= (bitPos_ & 7);
  bitPos_ += uint64_t(width_);
  return v >> (32 - width_);
}

bool TIFFLZWDecoder::AddEntry(int32_t prefix, uint8_t byte) {
  if (oldStyle_ && nextFree_ >= kTableSize) return true;  // a full table waits for the next clear
  if (nextFree_ >= kTableSize) {
    error_ = true;
    return false;
  }
  prefix_[nextFree_] = int16_t(prefix);
  suffix_[nextFree_] = byte;
  first_[nextFree_] = first_[prefix];
  length_[nextFree_] = uint16_t(length_[prefix] + 1);
  ++nextFree_;
  if (oldStyle_) {
    if (nextFree_ == 512) width_ = 10;
    else if (nextFree_ == 1024) width_ = 11;
    else if (nextFree_ == 2048) width_ = 12;
    return true;
  }
  // Early change: the width grows one code before the table size.
  if (nextFree_ == 511) width_ = 10;
  else if (nextFree_ == 1023) width_ = 11;
  else if (nextFree_ == 2047) width_ = 12;
  return true;
}

void TIFFLZWDecoder::PutString(int32_t code) {
  size_t len = length_[code];
  if (outLen_ + len > out_.size()) out_.resize(std::max(outLen_ + len, out_.size() + 1024), 0);
  uint8_t* p = out_.data() + outLen_ + len;
  for (int32_t c = code; c >= 0 && p > out_.data() + outLen_; c = prefix_[c]) *--p = suffix_[c];
  outLen_ += len;
}

bool TIFFLZWDecoder::DecodeUntilRow() {
  while (!finished_ && outLen_ < rowSize_) {
    if (bitPos_ + uint64_t(width_) > bitEnd_) {
      finished_ = true;
      break;
    }
    int32_t code = int32_t(ReadCode());
    if (!started_) {
      started_ = true;
      // A block that does not begin with a clear code uses its first code as the previous one.
      if (code != kClear && code < 256) prev_ = code;
    }
    if (code == kClear) {
      ResetTable();
      do {
        if (bitPos_ + uint64_t(width_) > bitEnd_) {
          finished_ = true;
          return true;
        }
        code = int32_t(ReadCode());
      } while (code == kClear);
      if (code == kEnd) {
        finished_ = true;
        break;
      }
      if (code >= nextFree_) {
        error_ = true;
        return false;
      }
      PutString(code);
      prev_ = code;
      continue;
    }
    if (code == kEnd) {
      finished_ = true;
      break;
    }
    if (code < nextFree_ && code != kClear && code != kEnd) {
      PutString(code);
      if (prev_ >= 0 && !AddEntry(prev_, first_[code])) return false;
    } else if (code == nextFree_ && prev_ >= 0) {
      if (!AddEntry(prev_, first_[prev_])) return false;
      PutString(code);
    } else {
      // A code beyond the table ends the data quietly.
      finished_ = true;
      break;
    }
    prev_ = code;
  }
  return true;
}

const uint8_t* TIFFLZWDecoder::NextRow() {
  if (error_) return nullptr;
  // Output beyond the previous row moves to the front.
  if (consumed_) {
    size_t rest = outLen_ > consumed_ ? outLen_ - consumed_ : 0;
    if (rest) std::memmove(out_.data(), out_.data() + consumed_, rest);
    outLen_ = rest;
    consumed_ = 0;
  }
  if (!DecodeUntilRow()) return nullptr;
  consumed_ = std::min(outLen_, rowSize_);
  return out_.data();
}

const uint8_t* DecodeTIFFLZWRow(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder,
                                std::unique_ptr<TIFFLZWDecoder>& state, size_t rowSize) {
  if (input.empty()) {
    state.reset();
    return nullptr;
  }
  if (!state) state = std::make_unique<TIFFLZWDecoder>(input, rowsPerStrip, fillOrder, rowSize);
  return state->NextRow();
}

// ---- Deflate ---------------------------------------------------------------------------------------------

std::vector<uint8_t> InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput) {
  std::vector<uint8_t> out;
  if (input.empty() || maxOutput == 0) return out;
  // Grow as the data inflates rather than trusting the expected size up front.
  size_t cap = std::min(maxOutput, std::max<size_t>(((input.size() * 4 + 255) / 256) * 256, 65536));
  out.resize(cap);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EIEException("Error");
  size_t done = 0;
  const uint8_t* src = input.data();
  size_t left = input.size();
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

// ---- PackBits --------------------------------------------------------------------------------------------

size_t UnpackBitsRow(std::span<const uint8_t> input, size_t& cursor, uint8_t* row, size_t rowSize, int fillOrder) {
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
