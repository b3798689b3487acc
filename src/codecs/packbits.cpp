/*
 * Decodes PackBits data by reading one header at a time and writing its literal or run until the
 * output is full or the input ends. The run-time options are turned into template arguments on the
 * way to the inner loop, so it does not test them for every byte. With a carry, a literal or run
 * cut by the end of the output goes on in the next call, which needs the same input and the cursor
 * as it was left.
 */
#include "codecs/packbits.h"

#include <algorithm>
#include <cstring>

#include "codecs/bit_reverse.h"

namespace lightbox {

namespace {

template <bool Padded, bool Reversed, bool Run128>
size_t Unpack(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
              TPackBitsCarry* carry) {
  const uint8_t* in = input.data();
  const size_t n = input.size();
  auto at = [&](size_t i) { return Reversed ? kTIFFBitReverse[in[i]] : in[i]; };
  size_t i = cursor, o = 0;
  if (carry && carry->run) {
    const size_t keep = std::min(carry->run, outSize);
    std::memset(out, carry->value, keep);
    carry->run -= keep;
    o = keep;
  }
  // A carried literal resumes at the cursor; if the input ends first, its missing rest is
  // forgotten.
  if (carry && carry->literal && o < outSize) {
    const size_t keep = std::min({carry->literal, n - std::min(i, n), outSize - o});
    for (size_t k = 0; k < keep; ++k) out[o + k] = at(i + k);
    i += keep;
    o += keep;
    carry->literal = i < n ? carry->literal - keep : 0;
  }
  while (o < outSize && i < n) {
    const uint8_t h = at(i++);
    if (h < 128) {
      const size_t count = size_t(h) + 1;
      // A literal has at most 128 bytes, so a fixed-size copy covers it; what it writes too much
      // is overwritten later or lands in the slack.
      if (Padded && count <= n - i && count <= outSize - o) {
        std::memcpy(out + o, in + i, 128);
        i += count;
        o += count;
        continue;
      }
      size_t avail = std::min(count, n - i);
      const size_t keep = std::min(avail, outSize - o);
      if (Reversed)
        for (size_t k = 0; k < keep; ++k) out[o + k] = kTIFFBitReverse[in[i + k]];
      else
        std::memcpy(out + o, in + i, keep);
      // Header 3 with room for two bytes leaves literal = 2 and the cursor on the third byte.
      // Without a carry the cursor skips all four.
      if (carry && keep < avail) {
        carry->literal = count - keep;
        avail = keep;
      }
      i += avail;
      o += keep;
    } else if (Run128 || h != 128) {
      if (i >= n) break;
      const uint8_t v = at(i++);
      // Header 0xFE gives 3 copies, 0x80 gives 129, the longest run.
      const size_t count = 257 - size_t(h);
      const size_t keep = std::min(count, outSize - o);
      if (Padded)
        std::memset(out + o, v, 129);
      else
        std::memset(out + o, v, keep);
      o += keep;
      if (carry && keep < count) carry->run = count - keep, carry->value = v;
    }
  }
  cursor = i;
  return o;
}

template <bool Run128>
size_t UnpackAs(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
                const TPackBitsOptions& o, TPackBitsCarry* carry) {
  // Reversed input ignores padded, since its literals need a table lookup for each byte.
  if (o.reversedBits) return Unpack<false, true, Run128>(input, cursor, out, outSize, carry);
  if (o.padded) return Unpack<true, false, Run128>(input, cursor, out, outSize, carry);
  return Unpack<false, false, Run128>(input, cursor, out, outSize, carry);
}

}  // namespace

size_t UnpackBits(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
                  TPackBitsOptions options, TPackBitsCarry* carry) {
  return options.run128 ? UnpackAs<true>(input, cursor, out, outSize, options, carry)
                        : UnpackAs<false>(input, cursor, out, outSize, options, carry);
}

}  // namespace lightbox
