// Bit order reversal of bytes (TIFF fill order 2, old-style LZW and fax data).
#include "codecs/bit_reverse.h"

namespace lightbox {

namespace {
// Swaps the nibbles, then the bit pairs in each nibble, then neighbouring bits: 0x01 becomes 0x10,
// then 0x40, then 0x80.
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
}  // namespace

// The macros must yield all 256 entries in index order. Each is a constant expression, so the
// table is filled before any dynamic initializer runs.
const uint8_t kTIFFBitReverse[256] = {
#define R4(n) kReverse.v[n], kReverse.v[n + 1], kReverse.v[n + 2], kReverse.v[n + 3]
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

// Works in place; a second call restores the bytes.
void ReverseTIFFBits(uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) data[i] = kTIFFBitReverse[data[i]];
}

}  // namespace lightbox
