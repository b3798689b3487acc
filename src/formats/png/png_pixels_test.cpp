#include "formats/png/png_pixels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace lightbox {
namespace {

// The filters as the format defines them, byte by byte.
void ReferenceUnfilter(int filter, std::vector<uint8_t>& row, const std::vector<uint8_t>* prev, size_t bpp) {
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prev ? (*prev)[i] : 0,
              c = prev && i >= bpp ? (*prev)[i - bpp] : 0;
    int pred = 0;
    if (filter == 1) pred = a;
    if (filter == 2) pred = b;
    if (filter == 3) pred = (a + b) / 2;
    if (filter == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    row[i] = uint8_t(row[i] + pred);
  }
}

TEST(PngPixels, UnfilterMatchesTheDefinitionForEveryFilterAndPixelSize) {
  std::mt19937 rng(7);
  // Extreme bytes reach the Paeth ties and the Average carry; random ones the rest.
  auto fill = [&](std::vector<uint8_t>& v, int mode) {
    for (auto& x : v) x = mode == 0 ? uint8_t(rng()) : mode == 1 ? uint8_t(rng() & 1 ? 255 : 0) : 128;
  };
  for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
    for (size_t pixels : {1, 2, 5, 17}) {
      for (int filter = 0; filter <= 4; ++filter) {
        for (int mode = 0; mode < 3; ++mode) {
          for (bool first : {true, false}) {
            SCOPED_TRACE(testing::Message() << "bpp " << bpp << " pixels " << pixels << " filter " << filter
                                            << " mode " << mode << " first row " << first);
            std::vector<uint8_t> prev(bpp * pixels), row(bpp * pixels);
            fill(prev, mode);
            fill(row, mode == 2 ? 0 : mode);
            std::vector<uint8_t> want = row;
            ReferenceUnfilter(filter, want, first ? nullptr : &prev, bpp);
            ASSERT_TRUE(
                PngUnfilterRow(uint8_t(filter), row.data(), first ? nullptr : prev.data(), row.size(), bpp));
            EXPECT_EQ(row, want);
          }
        }
      }
    }
  }
  uint8_t row[4] = {};
  EXPECT_FALSE(PngUnfilterRow(5, row, nullptr, 4, 4));
}

TEST(PngPixels, DecodedSizeCountsFilterBytesOfNonEmptyPassesOnly) {
  struct Case {
    uint32_t w, h;
    int depth, channels;
    bool interlaced;
    uint64_t bytes;
  } cases[] = {
      {4, 3, 8, 3, false, 3 * (12 + 1)},
      {3, 1, 1, 1, false, 2},
      {1, 1, 8, 4, true, 5},  // only the first Adam7 pass holds a pixel
      // 2x2: passes 1 (1x1), 6 (1x1: x 1) and 7 (2x1: row 1).
      {2, 2, 8, 1, true, 2 + 2 + 3},
      {8, 8, 16, 3, true, (6 + 1) * 1 + 7 + 13 * 1 + 13 * 2 + 25 * 2 + 25 * 4 + 49 * 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PngDecodedBytes(c.w, c.h, c.depth, c.channels, c.interlaced), c.bytes) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace lightbox
