#include "platform/heif_sizes.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/service_test_util.h"

namespace lightbox {
namespace {

std::vector<uint8_t> File(const std::string& path) {
  return testing::ReadFixture(path);
}

// The top-level item IDs, as the adapter passes them.
std::vector<uint32_t> TopLevelItems(const std::vector<uint8_t>& data) {
  heif_context* ctx = heif_context_alloc();
  std::vector<uint32_t> ids;
  if (heif_context_read_from_memory_without_copy(ctx, data.data(), data.size(), nullptr).code ==
      heif_error_Ok) {
    ids.resize(size_t(heif_context_get_number_of_top_level_images(ctx)));
    heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), int(ids.size()));
  }
  heif_context_free(ctx);
  return ids;
}

// Every 'ispe' box of the file set to w x h.
std::vector<uint8_t> WithIspe(std::vector<uint8_t> data, uint32_t w, uint32_t h) {
  for (size_t i = 0; i + 16 <= data.size(); ++i)
    if (std::memcmp(&data[i], "ispe", 4) == 0)
      for (int b = 0; b < 4; ++b) {
        data[i + 8 + b] = uint8_t(w >> (24 - 8 * b));
        data[i + 12 + b] = uint8_t(h >> (24 - 8 * b));
      }
  return data;
}

TEST(HeifSizes, CodedImagesWithinTheirStatedSizePassAndOthersDoNot) {
  const std::string dir = "src/formats/heif/fixtures/";
  for (const char* name : {"wide.heic", "wide.avif"}) {
    const std::vector<uint8_t> good = File(dir + name);
    const std::vector<uint32_t> ids = TopLevelItems(good);
    ASSERT_EQ(ids.size(), 1u) << name;
    EXPECT_TRUE(HeifCodedSizeWithin(good.data(), good.size(), ids[0], 160, 96)) << name;
    // The caller's bound, another item, and a stream coded far larger than its 'ispe' says.
    EXPECT_FALSE(HeifCodedSizeWithin(good.data(), good.size(), ids[0], 159, 96)) << name;
    EXPECT_FALSE(HeifCodedSizeWithin(good.data(), good.size(), ids[0] + 1, 160, 96)) << name;
    const std::vector<uint8_t> small = WithIspe(good, 80, 48);
    EXPECT_FALSE(HeifCodedSizeWithin(small.data(), small.size(), ids[0], 160, 96)) << name;
    // Cut anywhere, the boxes and streams are read within their bytes (the sanitizer build checks) and a
    // stream that is not all there is not vouched for.
    for (size_t keep = 0; keep < good.size(); ++keep) {
      const std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(keep));
      if (keep + 16 < good.size()) {
        EXPECT_FALSE(HeifCodedSizeWithin(cut.data(), cut.size(), ids[0], 160, 96)) << name << " " << keep;
      }
    }
  }
  // heif-enc wraps a picture smaller than one coding tree block in a one-tile grid.
  struct Case {
    const char* name;
    bool within;
  };
  for (const Case& c : {Case{"alpha.avif", true}, Case{"still.heic", false}, Case{"two.heic", false}}) {
    const std::vector<uint8_t> good = File(dir + c.name);
    for (uint32_t id : TopLevelItems(good))
      EXPECT_EQ(HeifCodedSizeWithin(good.data(), good.size(), id, 24, 16), c.within) << c.name << " " << id;
  }
  // Grids are sized by their own record, which is what made libheif allocate gigabytes for this file.
  const std::vector<uint8_t> grid =
      File("src/formats/heif/fuzz/regress/heif/grid-canvas-beyond-stated-size.heic");
  const std::vector<uint32_t> ids = TopLevelItems(grid);
  ASSERT_EQ(ids.size(), 2u);
  for (uint32_t id : ids) EXPECT_FALSE(HeifCodedSizeWithin(grid.data(), grid.size(), id, 1 << 15, 1 << 15));
}

}  // namespace
}  // namespace lightbox
