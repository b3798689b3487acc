#include "formats/tiff/tiff_ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace lightbox {
namespace {

// ---- Code tables ------------------------------------------------------------------------------------------
// Each code is written as its bit string; entry numbers: 0-63 terminating, 64-90 make-up (64..1728),
// 91-103 the extended make-up codes shared by both colours (1792..2560).

constexpr const char* kWhiteCodes[91] = {
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111", "10011", "10100", "00111", "01000",
    "001000", "000011", "110100", "110101", "101010", "101011", "0100111", "0001100", "0001000", "0010111",
    "0000011", "0000100", "0101000", "0101011", "0010011", "0100100", "0011000", "00000010", "00000011",
    "00011010", "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111",
    "00101000", "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101",
    "00001010", "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101",
    "01011000", "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011",
    "00110100",
    // make-up 64..1728
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101", "01101000",
    "01100111", "011001100", "011001101", "011010010", "011010011", "011010100", "011010101", "011010110",
    "011010111", "011011000", "011011001", "011011010", "011011011", "010011000", "010011001", "010011010",
    "011000", "010011011"};

constexpr const char* kBlackCodes[91] = {
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011", "000101", "000100", "0000100", "0000101",
    "0000111", "00000100", "00000111", "000011000", "0000010111", "0000011000", "0000001000", "00001100111",
    "00001101000", "00001101100", "00000110111", "00000101000", "00000010111", "00000011000", "000011001010",
    "000011001011", "000011001100", "000011001101", "000001101000", "000001101001", "000001101010",
    "000001101011", "000011010010", "000011010011", "000011010100", "000011010101", "000011010110",
    "000011010111", "000001101100", "000001101101", "000011011010", "000011011011", "000001010100",
    "000001010101", "000001010110", "000001010111", "000001100100", "000001100101", "000001010010",
    "000001010011", "000000100100", "000000110111", "000000111000", "000000100111", "000000101000",
    "000001011000", "000001011001", "000000101011", "000000101100", "000001011010", "000001100110",
    "000001100111",
    // make-up 64..1728
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011", "000000110100",
    "000000110101", "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};

constexpr const char* kExtendedCodes[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                            "000000010011", "000000010100", "000000010101", "000000010110",
                                            "000000010111", "000000011100", "000000011101", "000000011110",
                                            "000000011111"};

constexpr int kLutBits = 13;
constexpr uint16_t kNoCode = 0xFFFF;
constexpr int kEntryEOL = 104;

// Run length of an entry: terminating 0-63, make-up (n - 63) * 64, extended 1792 + 64 * (n - 91).
int RunOfEntry(int e) {
  if (e < 64) return e;
  if (e < 91) return (e - 63) * 64;
  return 1792 + 64 * (e - 91);
}

struct CodeLut {
  // Indexed by the next 13 bits: entry (low 8 bits) and code length (high 8 bits), or kNoCode.
  std::array<uint16_t, 1 << kLutBits> lut;
};

void AddCode(CodeLut& t, const char* bits, int entry) {
  int len = int(std::strlen(bits));
  uint32_t code = 0;
  for (int i = 0; i < len; ++i) code = (code << 1) | uint32_t(bits[i] == '1');
  uint32_t first = code << (kLutBits - len);
  uint32_t count = 1u << (kLutBits - len);
  for (uint32_t i = 0; i < count; ++i) t.lut[first + i] = uint16_t(entry | (len << 8));
}

struct FaxTables {
  CodeLut colour[2];  // 0 white, 1 black
  FaxTables() {
    for (int c = 0; c < 2; ++c) {
      colour[c].lut.fill(kNoCode);
      const char* const* codes = c == 0 ? kWhiteCodes : kBlackCodes;
      for (int e = 0; e < 91; ++e) AddCode(colour[c], codes[e], e);
      for (int e = 0; e < 13; ++e) AddCode(colour[c], kExtendedCodes[e], 91 + e);
    }
  }
};

// Built once, at start-up, and shared by every decoder.
const FaxTables kTables;

constexpr uint8_t ReverseBits(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = ReverseBits(uint8_t(i));
  return t;
}();

// Reverses the bits of each byte of a 64-bit value in place.
inline uint64_t ReverseBytes64(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
}

struct BitReader {
  const uint8_t* data;
  int64_t size;
  int fillOrder;
  int64_t pos;  // bit position

  int64_t TotalBits() const { return size * 8; }
  bool AtEnd() const { return pos >= TotalBits(); }
  uint8_t Byte(int64_t i) const {
    if (i < 0 || i >= size) return 0;
    return fillOrder == 2 ? kReversed[data[i]] : data[i];
  }
  // The next 32 bits, most significant first (zeros past the end of the input).
  uint32_t Peek32() const {
    int64_t byte = pos >> 3;
    uint64_t v;
    if (byte >= 0 && byte + 8 <= size) {
      std::memcpy(&v, data + byte, 8);
      v = __builtin_bswap64(v);
      if (fillOrder == 2) v = ReverseBytes64(v);
    } else {
      v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | Byte(byte + i);
    }
    return uint32_t((v << (pos & 7)) >> 32);
  }
  int Bit() {
    int b = (Byte(pos >> 3) >> (7 - (pos & 7))) & 1;
    ++pos;
    return b;
  }
};

struct Code {
  int entry;  // -1: no code
  int run;    // run length, -1 ignored, -3 end of line
  int len;
};

// Looks up the next code of a colour. At or past the end of the input the result is an end of line.
__attribute__((always_inline)) inline Code NextCode(const BitReader& br, int colour) {
  if (br.AtEnd()) return {127, -3, 32};
  uint32_t bits = br.Peek32();
  int zeros = bits == 0 ? 32 : __builtin_clz(bits);
  if (zeros >= 8) {
    if (zeros >= 32) return {-1, 0, 0};
    if (zeros <= 10) return {105 + zeros - 8, -1, zeros + 1};
    if (zeros == 11) return {kEntryEOL, -3, 12};
    return {108 + zeros - 12, -3, zeros + 1};
  }
  uint16_t v = kTables.colour[colour].lut[bits >> (32 - kLutBits)];
  if (v == kNoCode) return {-1, 0, 0};
  int e = v & 0xFF;
  return {e, RunOfEntry(e), v >> 8};
}

// Paints black from x0 to x1 (exclusive), clipped to the row.
__attribute__((always_inline)) inline void PaintBlack(uint8_t* row, int64_t x0, int64_t x1, int32_t width) {
  if (x0 < 0) x0 = 0;
  if (x1 > width) x1 = width;
  if (x0 >= x1) return;
  int64_t a = x0, b = x1;
  if ((a >> 3) == ((b - 1) >> 3)) {
    row[a >> 3] &= uint8_t(~((0xFF >> (a & 7)) & (0xFF << (7 - ((b - 1) & 7)))));
    return;
  }
  row[a >> 3] &= uint8_t(~(0xFF >> (a & 7)));
  int64_t firstFull = (a + 7) >> 3, lastFull = b >> 3;
  if (lastFull > firstFull) std::memset(row + firstFull, 0, size_t(lastFull - firstFull));
  if (b & 7) row[b >> 3] &= uint8_t(0xFF >> (b & 7));
}

void ClearWhite(uint8_t* row, int32_t width) {
  std::memset(row, 0xFF, size_t((int64_t(width) + 7) / 8));
}

// The changing elements of a line: positions where the colour differs from the pixel before (the pixel before
// the row counting as white), so even entries start black runs and odd entries start white runs. Two copies
// of the width close the list.
void ChangingElements(const uint8_t* line, int32_t width, std::vector<int32_t>& out) {
  out.clear();
  const int64_t bytes = (int64_t(width) + 7) / 8;
  uint64_t carry = 1;  // the pixel before the row is white (bit 1)
  for (int64_t byte = 0; byte < bytes; byte += 8) {
    uint64_t v;
    if (byte + 8 <= bytes) {
      std::memcpy(&v, line + byte, 8);
      v = __builtin_bswap64(v);
    } else {
      v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | (byte + i < bytes ? line[byte + i] : 0);
    }
    const int64_t base = byte * 8;
    const int64_t valid = std::min<int64_t>(64, width - base);
    // A bit of t is set where a pixel differs from the one before it.
    uint64_t t = v ^ ((v >> 1) | (carry << 63));
    if (valid < 64) t &= ~(~uint64_t(0) >> valid);
    while (t) {
      int p = __builtin_clzll(t);
      out.push_back(int32_t(base + p));
      t &= ~(uint64_t(1) << (63 - p));
    }
    carry = v & 1;
  }
  out.push_back(width);
  out.push_back(width);
}

// A run of one colour: make-up codes ended by a terminating code. Negative when an end of line or the end of
// the input interrupts it.
__attribute__((always_inline)) inline int64_t ReadRun(BitReader& br, int colour) {
  int64_t total = 0;
  for (;;) {
    Code c = NextCode(br, colour);
    if (c.entry < 0) {
      if (br.AtEnd()) return -3;
      ++br.pos;
      continue;
    }
    if (c.run < 0) {
      if (c.run == -3) return -3;
      br.pos += c.len;
      continue;
    }
    br.pos += c.len;
    total += c.run;
    if (c.entry < 64) return total;
  }
}

// Two-dimensional mode codes, matched in this order; no match gives entry 0.
struct ModeCode {
  uint32_t bits;
  int len;
};
constexpr ModeCode kModes[13] = {{0x000, 12}, {0x1, 4},   {0x1, 3},   {0x02, 7}, {0x02, 6},
                                 {0x2, 3},    {0x1, 1},   {0x3, 3},   {0x03, 6}, {0x03, 7},
                                 {0x0F, 10},  {0x0F, 12}, {0x001, 12}};

// The common mode codes by their first 7 bits: mode | length << 4; 0 where the slow path must decide.
constexpr std::array<uint8_t, 128> kModeLut = [] {
  std::array<uint8_t, 128> t{};
  for (int m = 1; m <= 9; ++m) {
    int len = kModes[m].len;
    uint32_t first = kModes[m].bits << (7 - len);
    for (uint32_t i = 0; i < (1u << (7 - len)); ++i) t[first + i] = uint8_t(m | len << 4);
  }
  return t;
}();

__attribute__((always_inline)) inline int MatchMode(const BitReader& br, int& len) {
  uint32_t bits = br.Peek32();
  if (uint8_t v = kModeLut[bits >> 25]) {
    len = v >> 4;
    return v & 15;
  }
  for (int m = 1; m < 13; ++m) {
    if ((bits >> (32 - kModes[m].len)) == kModes[m].bits) {
      len = kModes[m].len;
      return m;
    }
  }
  len = 12;
  return 0;
}

// ---- General path
// -------------------------------------------------------------------------------------------

int64_t DecodeFaxRow1DGeneral(uint8_t* row, std::span<const uint8_t> input, int fillOrder, int64_t bitPos,
                              int32_t width) {
  BitReader br{input.data(), int64_t(input.size()), fillOrder, bitPos};
  ClearWhite(row, width);
  int64_t x = 0;
  int colour = 0;
  bool first = true, makeup = false;
  while (x < width || makeup) {
    Code c = NextCode(br, colour);
    if (c.entry < 0) {
      ++br.pos;
      continue;
    }
    br.pos += c.len;
    if (c.run == -3) {
      if (first) {
        first = false;
        if (br.AtEnd()) break;
        continue;
      }
      if (colour == 1) PaintBlack(row, x, width, width);
      break;
    }
    first = false;
    if (c.run == -1) continue;
    if (colour == 1) PaintBlack(row, x, x + c.run, width);
    x += c.run;
    makeup = c.entry >= 64;
    if (!makeup) colour ^= 1;
  }
  return br.pos;
}

int64_t DecodeFaxRow2DGeneral(uint8_t* row, std::span<const uint8_t> input, bool eolWithFill, int fillOrder,
                              int64_t bitPos, uint8_t* refLine, int32_t width) {
  BitReader br{input.data(), int64_t(input.size()), fillOrder, bitPos};
  const size_t rowBytes = size_t((int64_t(width) + 7) / 8);
  ClearWhite(row, width);
  int64_t a0 = -1;
  int colour = 0;
  bool first = true;
  thread_local std::vector<int32_t> changes;
  ChangingElements(refLine, width, changes);
  size_t ci = 0;  // first changing element not yet passed
  while (a0 < width && !br.AtEnd()) {
    int64_t codeStart = br.pos;
    int len = 0;
    int mode = MatchMode(br, len);
    bool eol = mode == 12;
    if (mode == 0) {
      if (eolWithFill) {
        while (!br.AtEnd() && br.Bit() == 0) {
        }
        eol = true;
      } else {
        br.pos += 12;
        first = false;
        continue;
      }
    } else {
      br.pos += len;
    }
    if (eol) {
      if (first) {
        first = false;
        if (br.AtEnd()) break;
        if (br.Bit() == 1) {
          br.pos = DecodeFaxRow1DGeneral(row, input, fillOrder, br.pos, width);
          std::memcpy(refLine, row, rowBytes);
          return br.pos;
        }
        continue;
      }
      // The end of line belongs to the next row.
      br.pos = codeStart;
      if (colour == 1) PaintBlack(row, a0, width, width);
      break;
    }
    first = false;
    // b1: the next changing element of the reference line of the colour opposite to a0's, after a0.
    // b1: the first changing element after a0 that starts a run of the opposite colour; b2 the one after it.
    // a0 only moves right on sound data; step back if damaged data moved it left.
    while (ci > 0 && changes[ci - 1] > a0) --ci;
    while (changes[ci] <= a0 && changes[ci] < width) ++ci;
    if ((ci & 1) != size_t(colour) && changes[ci] < width) ++ci;
    const int64_t b1 = changes[ci];
    const int64_t b2 = changes[std::min(ci + 1, changes.size() - 1)];
    switch (mode) {
      case 1:  // pass
        if (colour == 1) PaintBlack(row, a0, b2, width);
        a0 = b2;
        break;
      case 2: {  // horizontal
        int64_t r1 = ReadRun(br, colour);
        int64_t r2 = r1 < 0 ? -1 : ReadRun(br, colour ^ 1);
        if (r1 < 0 || r2 < 0) break;
        int64_t start = a0 < 0 ? 0 : a0;
        if (colour == 1)
          PaintBlack(row, start, start + r1, width);
        else
          PaintBlack(row, start + r1, start + r1 + r2, width);
        a0 = start + r1 + r2;
        break;
      }
      case 10:
      case 11: {  // uncompressed mode
        int64_t x = a0 < 0 ? 0 : a0;
        for (;;) {
          if (br.AtEnd() || x >= width) break;
          int n = 1;
          while (!br.AtEnd() && br.Bit() == 0) ++n;
          if (n <= 5) {
            x += n - 1;
            PaintBlack(row, x, x + 1, width);
            x += 1;
          } else if (n == 6) {
            x += 5;
          } else {
            if (n <= 11) x += n - 7;
            if (!br.AtEnd()) colour = br.Bit();
            break;
          }
        }
        a0 = x;
        break;
      }
      default: {  // vertical, modes 3..9 give offsets -3..+3
        int64_t a1 = b1 + (mode - 6);
        if (colour == 1) PaintBlack(row, a0, a1, width);
        a0 = a1 < 0 ? 0 : a1;
        colour ^= 1;
        break;
      }
    }
  }
  std::memcpy(refLine, row, rowBytes);
  return br.pos;
}

// ---- Fast path
// --------------------------------------------------------------------------------------------- Rows of sound
// data: every code is taken whole from the tables, the row's changing elements are collected as they are
// decoded, and the row is painted from them at the end. Anything unusual makes it give up, and the general
// decoder above takes the row from its start.

constexpr std::array<int16_t, 104> kRuns = [] {
  std::array<int16_t, 104> t{};
  for (int e = 0; e < 104; ++e)
    t[size_t(e)] = int16_t(e < 64 ? e : e < 91 ? (e - 63) * 64 : 1792 + 64 * (e - 91));
  return t;
}();

// Bits most significant first from a 64-bit buffer refilled 8 bytes at a time; zeros past the end.
struct FastBits {
  const uint8_t* data;
  size_t size;
  bool reversed;
  size_t next = 0;  // next byte to load
  uint64_t acc = 0;
  int nbits = 0;

  FastBits(std::span<const uint8_t> in, int fillOrder, int64_t bitPos)
      : data(in.data()), size(in.size()), reversed(fillOrder == 2) {
    Seek(bitPos);
  }
  void Seek(int64_t bitPos) {
    next = size_t(bitPos >> 3), acc = 0, nbits = 0;
    Refill();
    Skip(int(bitPos & 7));
  }
  int64_t Pos() const { return int64_t(next) * 8 - nbits; }
  bool AtEnd() const { return Pos() >= int64_t(size) * 8; }
  // At least 33 bits held afterwards.
  __attribute__((always_inline)) void Refill() {
    if (nbits > 32) return;
    if (next + 8 <= size) {
      uint64_t v;
      std::memcpy(&v, data + next, 8);
      v = __builtin_bswap64(v);
      if (reversed) v = ReverseBytes64(v);
      // Bits beyond the count are the stream's next bits, rewritten with the same values later.
      acc |= v >> nbits;
      const int take = (63 - nbits) >> 3;
      next += size_t(take);
      nbits += take * 8;
    } else {
      while (nbits <= 56) {
        const uint64_t b = next < size ? (reversed ? kReversed[data[next]] : data[next]) : 0;
        acc |= b << (56 - nbits);
        ++next;
        nbits += 8;
      }
    }
  }
  uint32_t Peek32() const { return uint32_t(acc >> 32); }
  void Skip(int n) {
    acc <<= n;
    nbits -= n;
  }
  int Bit() {
    Refill();
    const int b = int(acc >> 63);
    Skip(1);
    return b;
  }
};

// A run of one colour (make-up codes, then a terminating code); -1 for anything else.
__attribute__((always_inline)) inline int64_t FastRun(FastBits& b, int colour) {
  int64_t total = 0;
  for (;;) {
    b.Refill();
    const uint32_t bits = b.Peek32();
    // Eight zeros or more: an end of line, fill, or the zeros past the end of the input; not a run.
    if (bits < (1u << 24)) return -1;
    const uint16_t v = kTables.colour[colour].lut[bits >> (32 - kLutBits)];
    if (v == kNoCode) return -1;
    const int e = v & 0xFF;
    b.Skip(v >> 8);
    total += kRuns[size_t(e)];
    if (e < 64) return total;
  }
}

// Appends a changing element to out[0, n); false when it does not lie to the right of the last one.
__attribute__((always_inline)) inline bool AddCheckedChange(int32_t* out, size_t& n, int64_t x,
                                                            int32_t width) {
  if (x >= width) return true;  // at or past the end of the row: no change within it
  if (n > 0 && x <= out[n - 1]) return false;
  out[n++] = int32_t(x);
  return true;
}
// The same where the decoder has made sure that x lies right of the last one.
__attribute__((always_inline)) inline void AddChange(int32_t* out, size_t& n, int64_t x, int32_t width) {
  if (x < width) out[n++] = int32_t(x);
}

// Paints the row from its changing elements, 64 pixels at a time: runs of a text page are a few pixels long.
void PaintChanges(uint8_t* row, const int32_t* cur, size_t n, int32_t width, std::vector<uint64_t>& words) {
  const size_t bytes = size_t((int64_t(width) + 7) / 8), count = (bytes + 7) / 8;
  words.assign(count, ~uint64_t(0));
  uint64_t* w = words.data();
  for (size_t k = 0; k < n; k += 2) {
    const uint32_t a = uint32_t(cur[k]), b = uint32_t(k + 1 < n ? cur[k + 1] : width) - 1;  // black a..b
    const uint64_t head = ~uint64_t(0) >> (a & 63), tail = ~uint64_t(0) << (63 - (b & 63));
    const uint32_t wa = a >> 6, wb = b >> 6;
    if (wa == wb) {
      w[wa] &= ~(head & tail);
    } else {
      w[wa] &= ~head;
      for (uint32_t i = wa + 1; i < wb; ++i) w[i] = 0;
      w[wb] &= ~tail;
    }
  }
  size_t i = 0;
  for (; i + 1 < count; ++i) {
    const uint64_t v = __builtin_bswap64(w[i]);
    std::memcpy(row + i * 8, &v, 8);
  }
  const uint64_t v = __builtin_bswap64(w[i]);
  std::memcpy(row + i * 8, &v, bytes - i * 8);
}

// One modified-Huffman row into out (room for width + 2 elements), n its changing elements; the end
// position, or -1 to give up.
int64_t Fast1D(FastBits& b, int32_t width, int32_t* out, size_t& n) {
  n = 0;
  int64_t x = 0;
  int colour = 0;
  bool first = true, makeup = false;
  // No end-of-input test per code: past the end the bits read as zeros, which form no code, so a row that
  // runs out gives up below and the general decoder ends it there.
  while (x < width || makeup) {
    b.Refill();
    const uint32_t bits = b.Peek32();
    const int zeros = bits == 0 ? 32 : __builtin_clz(bits);
    if (zeros >= 8) {
      if (zeros >= 32) return -1;
      b.Skip(zeros + 1);
      if (zeros <= 10) {  // 9 to 11 bits: ignored
        first = false;
        continue;
      }
      if (first) {  // an end of line before the row
        first = false;
        if (b.AtEnd()) break;
        continue;
      }
      break;  // a black run goes on to the end of the row
    }
    const uint16_t v = kTables.colour[colour].lut[bits >> (32 - kLutBits)];
    if (v == kNoCode) return -1;
    const int e = v & 0xFF;
    b.Skip(v >> 8);
    first = false;
    x += kRuns[size_t(e)];
    makeup = e >= 64;
    if (!makeup) {
      colour ^= 1;
      if (!AddCheckedChange(out, n, x, width)) return -1;
    }
  }
  return b.Pos();
}

// One two-dimensional row into out against ref (its elements, then four copies of the width); the end
// position, or -1 to give up.
int64_t Fast2D(FastBits& b, bool eolWithFill, int32_t width, const int32_t* ref, size_t refCount,
               int32_t* out, size_t& n) {
  n = 0;
  int64_t a0 = -1;
  int colour = 0;
  bool first = true;
  size_t ci = 0;
  const size_t last = refCount + 1;
  // No end-of-input test per code: past the end the bits read as zeros, which form no mode code, so a row
  // that runs out gives up below and the general decoder handles it.
  while (a0 < width) {
    b.Refill();
    const uint32_t bits = b.Peek32();
    int mode;
    if (bits >> 31) {
      mode = 6;  // vertical 0, the most common code by far
      b.Skip(1);
    } else if (const uint8_t v = kModeLut[bits >> 25]) {
      mode = v & 15;
      b.Skip(v >> 4);
    } else {
      // An end of line (with fill zeros before it where allowed) is only expected before the row.
      if (!first) return -1;
      if ((bits >> 20) == 1) {
        b.Skip(12);
      } else if ((bits >> 20) == 0 && eolWithFill) {
        while (!b.AtEnd() && b.Bit() == 0) {
        }
      } else {
        return -1;
      }
      first = false;
      if (b.AtEnd()) return -1;
      if (b.Bit() == 1) return Fast1D(b, width, out, n);
      continue;
    }
    first = false;
    // ref[ci] is b1: the first element right of a0 whose parity is a0's colour (even elements start black
    // runs). a0 only moves right here, so ci moves right too, but for one step back after vertical-left.
    switch (mode) {
      case 1:  // pass
        a0 = ref[ci + 1];
        ci += 2;
        break;
      case 2: {  // horizontal
        const int64_t r1 = FastRun(b, colour);
        if (r1 < 0) return -1;
        const int64_t r2 = FastRun(b, colour ^ 1);
        if (r2 < 0) return -1;
        const int64_t p1 = (a0 < 0 ? 0 : a0) + r1, p2 = p1 + r2;
        if (p1 <= a0 || (p2 == p1 && p1 < width)) return -1;
        AddChange(out, n, p1, width);
        AddChange(out, n, p2, width);
        a0 = p2;
        break;
      }
      default: {  // vertical, modes 3 to 9 for offsets -3 to +3
        const int64_t a1 = ref[ci] + (mode - 6);
        if (a1 <= a0 || a1 > width) return -1;
        AddChange(out, n, a1, width);
        a0 = a1;
        colour ^= 1;
        if (mode < 6) {
          while (ci > 0 && ref[ci - 1] > a1) --ci;
          if ((ci & 1) != size_t(colour) && ref[ci] < width) ++ci;
        } else {
          ++ci;
        }
        break;
      }
    }
    while (ref[ci] <= a0 && ref[ci] < width) ci += 2;
    ci = std::min(ci, last);
  }
  return b.Pos();
}

// Room for every changing element of a row and the two closing copies of the width.
void Prepare(TIFFFaxState& st, int32_t width) {
  const size_t room = size_t(width) + 4;
  if (st.cur.size() < room) st.cur.resize(room);
  if (st.ref.size() < room) st.ref.resize(room);
}

// Takes a row decoded into state.cur: paints it, and makes it the reference for the next row.
void FinishFastRow(uint8_t* row, uint8_t* refLine, int32_t width, size_t n, TIFFFaxState& state) {
  PaintChanges(row, state.cur.data(), n, width, state.words);
  if (refLine) std::memcpy(refLine, row, size_t((int64_t(width) + 7) / 8));
  state.cur[n] = state.cur[n + 1] = state.cur[n + 2] = state.cur[n + 3] = width;
  std::swap(state.ref, state.cur);
  state.refCount = n;
  state.refValid = true;
}

}  // namespace

int64_t DecodeFaxRow1D(uint8_t* row, std::span<const uint8_t> input, int fillOrder, int64_t bitPos,
                       int32_t width, TIFFFaxState* state) {
  if (state && width > 0) {
    Prepare(*state, width);
    FastBits b(input, fillOrder, bitPos);
    size_t n = 0;
    const int64_t end = Fast1D(b, width, state->cur.data(), n);
    if (end >= 0) {
      FinishFastRow(row, nullptr, width, n, *state);
      return end;
    }
    state->refValid = false;
  }
  return DecodeFaxRow1DGeneral(row, input, fillOrder, bitPos, width);
}

int64_t DecodeFaxRow2D(uint8_t* row, std::span<const uint8_t> input, bool eolWithFill, int fillOrder,
                       int64_t bitPos, uint8_t* refLine, int32_t width, TIFFFaxState* state) {
  if (state && width > 0) {
    if (!state->refValid) {
      ChangingElements(refLine, width, state->ref);
      state->refCount = state->ref.size() - 2;
      state->ref.resize(state->refCount + 4, width);
      state->refValid = true;
    }
    Prepare(*state, width);
    FastBits b(input, fillOrder, bitPos);
    size_t n = 0;
    const int64_t end =
        Fast2D(b, eolWithFill, width, state->ref.data(), state->refCount, state->cur.data(), n);
    if (end >= 0) {
      FinishFastRow(row, refLine, width, n, *state);
      return end;
    }
    state->refValid = false;
  }
  return DecodeFaxRow2DGeneral(row, input, eolWithFill, fillOrder, bitPos, refLine, width);
}

// T.6 rows are two-dimensional rows without the one-dimensional escape in practice; the same decoder serves.
int64_t DecodeFaxRowG4(uint8_t* row, std::span<const uint8_t> input, bool eolWithFill, int fillOrder,
                       int64_t bitPos, uint8_t* refLine, int32_t width, TIFFFaxState* state) {
  return DecodeFaxRow2D(row, input, eolWithFill, fillOrder, bitPos, refLine, width, state);
}

}  // namespace lightbox
