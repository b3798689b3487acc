#include "codecs/packbits.h"

#include <algorithm>
#include <cstring>

#include "codecs/bit_reverse.h"

namespace lightbox {

namespace {

template <bool Padded, bool Reversed, bool Run128>
size_t Unpack(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize) {
  const uint8_t* in = input.data();
  const size_t n = input.size();
  auto at = [&](size_t i) { return Reversed ? kTIFFBitReverse[in[i]] : in[i]; };
  size_t i = cursor, o = 0;
  while (o < outSize && i < n) {
    const uint8_t h = at(i++);
    if (h < 128) {
      const size_t count = size_t(h) + 1;
      if (Padded && count <= n - i && count <= outSize - o) {
        std::memcpy(out + o, in + i, 128);
        i += count;
        o += count;
        continue;
      }
      const size_t avail = std::min(count, n - i);
      const size_t keep = std::min(avail, outSize - o);
      if (Reversed)
        for (size_t k = 0; k < keep; ++k) out[o + k] = kTIFFBitReverse[in[i + k]];
      else
        std::memcpy(out + o, in + i, keep);
      i += avail;
      o += keep;
    } else if (Run128 || h != 128) {
      if (i >= n) break;
      const uint8_t v = at(i++);
      const size_t count = 257 - size_t(h);
      if (Padded) {
        std::memset(out + o, v, 129);
        o += std::min(count, outSize - o);
      } else {
        const size_t keep = std::min(count, outSize - o);
        std::memset(out + o, v, keep);
        o += keep;
      }
    }
  }
  cursor = i;
  return o;
}

template <bool Run128>
size_t UnpackAs(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
                const TPackBitsOptions& o) {
  if (o.reversedBits) return Unpack<false, true, Run128>(input, cursor, out, outSize);
  if (o.padded) return Unpack<true, false, Run128>(input, cursor, out, outSize);
  return Unpack<false, false, Run128>(input, cursor, out, outSize);
}

}  // namespace

size_t UnpackBits(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
                  TPackBitsOptions options) {
  return options.run128 ? UnpackAs<true>(input, cursor, out, outSize, options)
                        : UnpackAs<false>(input, cursor, out, outSize, options);
}

}  // namespace lightbox
