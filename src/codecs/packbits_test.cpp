/*
 * Checks UnpackBits in two ways: small hand-written inputs with their expected output and final
 * cursor, and pseudo-random input on which the padded and bit-reversed variants must agree with
 * the plain one. Both go through one helper that supplies the slack. No carry is passed here.
 */
#include "codecs/packbits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/bit_reverse.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Unpacked(const Bytes& in, size_t outSize, TPackBitsOptions o, size_t* cursor = nullptr) {
  Bytes padded(in);
  padded.resize(in.size() + kPackBitsSlack);
  Bytes out(outSize + kPackBitsSlack, 0xEE);
  size_t at = 0;
  // The span leaves out the slack, so the decoder still sees the true end of the input.
  const size_t got = UnpackBits(std::span(padded).first(in.size()), at, out.data(), outSize, o);
  if (cursor) *cursor = at;
  // Cutting to the returned length keeps undefined slack bytes out of the comparisons.
  out.resize(got);
  return out;
}

TEST(PackBits, RunsLiteralsAndTheirEnds) {
  struct Case {
    const char* name;
    Bytes in;
    size_t outSize;
    bool run128;
    Bytes out;
    size_t cursor;
  } cases[] = {
      {"literal then run", {2, 1, 2, 3, 0xFE, 9}, 6, false, {1, 2, 3, 9, 9, 9}, 6},
      {"128 is a no-op", {0x80, 0xFF, 5}, 4, false, {5, 5}, 3},
      {"128 is a run of 129", {0x80, 7}, 4, true, {7, 7, 7, 7}, 2},
      {"run past the end is dropped", {0xFD, 4, 0, 8}, 2, false, {4, 4}, 2},
      {"literal past the end is consumed", {3, 1, 2, 3, 4, 0, 9}, 2, false, {1, 2}, 5},
      {"literal cut by the input", {5, 1, 2}, 8, false, {1, 2}, 3},
      {"run without its byte", {0, 6, 0xFE}, 8, false, {6}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding may change neither the output nor the cursor, even where a cut literal or run forces
    // the slower path.
    for (bool padded : {false, true}) {
      size_t cursor = 0;
      EXPECT_EQ(Unpacked(c.in, c.outSize, {.run128 = c.run128, .padded = padded}, &cursor), c.out);
      EXPECT_EQ(cursor, c.cursor);
    }
  }
}

TEST(PackBits, BlockCopiesAndReversedBitsMatchThePlainDecoder) {
  std::mt19937 rng(7);
  Bytes in(20000);
  // About three quarters of the bytes are 0 to 2, which as headers start short literals; the
  // others also bring long literals and runs. The fixed seed repeats the same input.
  for (auto& b : in) b = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
  Bytes reversed(in);
  for (auto& b : reversed) b = kTIFFBitReverse[b];
  for (size_t outSize : {size_t(1), size_t(129), size_t(4000), size_t(100000)}) {
    SCOPED_TRACE(outSize);
    for (bool run128 : {false, true}) {
      const Bytes plain = Unpacked(in, outSize, {.run128 = run128});
      EXPECT_EQ(Unpacked(in, outSize, {.run128 = run128, .padded = true}), plain);
      EXPECT_EQ(Unpacked(reversed, outSize, {.reversedBits = true, .run128 = run128}), plain);
    }
  }
}

}  // namespace
}  // namespace lightbox
