#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

#include "image/icc.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/heif_service.h"
#include "platform/service_test_util.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

std::vector<uint8_t> Fixture(const std::string& name) {
  return testing::ReadFixture("src/formats/heif/fixtures/" + name);
}
std::string FixturePath(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/heif/fixtures/" + name;
}

// Expected pixels: heif-convert's output, from make_fixtures.sh.
TEST(HeifReader, ImagesMatchTheLibraryDecoder) {
  struct Case {
    const char* file;
    int32_t index, width, height, frames, samples;
    uint64_t checksum;
  };
  const Case cases[] = {
      {"still.heic", 0, 24, 16, 1, 3, 0x101526a2473167dbull},
      {"alpha.avif", 0, 24, 16, 1, 4, 0x0b662a100c9234fbull},
      {"two.heic", 0, 24, 16, 2, 3, 0x101526a2473167dbull},
      {"two.heic", 1, 8, 6, 2, 3, 0x0d3f19d81bf70c65ull},
      {"wide.heic", 0, 160, 96, 1, 3, 0xfc93155ff9316f04ull},
      {"wide.avif", 0, 160, 96, 1, 3, 0x0b807472b0ea8cbeull},
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEHeifDecode, Fixture(c.file), &bmp, params, c.index);
    ASSERT_TRUE(r.ok) << c.file << ": " << r.reason;
    EXPECT_EQ(bmp.Width(), c.width) << c.file;
    EXPECT_EQ(bmp.Height(), c.height) << c.file;
    EXPECT_EQ(params.ImageCount(), c.frames) << c.file;
    EXPECT_EQ(params.SamplesPerPixel, c.samples) << c.file;
    EXPECT_EQ(bmp.AlphaChannelOpt() != nullptr, c.samples == 4) << c.file;
    EXPECT_EQ(testing::PixelChecksum(bmp), c.checksum) << c.file << " " << c.index;
  }
}

TEST(HeifReader, EmbeddedProfileIsKept) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEHeifDecode, Fixture("still.heic"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_NE(params.InputICCOpt(), nullptr);
  EXPECT_TRUE(params.InputICCOpt()->IsValid());
  EXPECT_EQ(params.InputICCOpt()->Raw().size(), 588u);
  // Without colour management the bitmap carries the profile for whoever shows it.
  ASSERT_NE(bmp.ColorProfile, nullptr);
  EXPECT_EQ(bmp.ColorProfile->Raw().size(), 588u);
}

TEST(HeifReader, FailuresSayWhy) {
  testing::ExpectTruncationsFail(IEHeifDecode, Fixture("still.heic"));
  testing::ExpectTruncationsFail(IEHeifDecode, Fixture("alpha.avif"));
  testing::ExpectPixelLimitRefuses(IEHeifDecode, Fixture("still.heic"), 24 * 16);
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEHeifDecode, Fixture("two.heic"), &bmp, params, 2);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("no frame 2"), std::string::npos) << r.reason;
  // The coded image damaged behind intact boxes.
  auto bad = Fixture("still.heic");
  for (size_t i = bad.size() - 400; i < bad.size(); ++i) bad[i] = uint8_t(i * 7);
  r = DecodeWith(IEHeifDecode, bad, &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.reason.empty());
  // A stream coded larger than the 'ispe' box says is not taken at the stream's word.
  for (const char* name : {"wide.heic", "wide.avif"}) {
    auto small = Fixture(name);
    for (size_t i = 0; i + 16 <= small.size(); ++i)
      if (std::memcmp(&small[i], "ispe", 4) == 0) {
        small[i + 11] = 80;  // 160 x 96 stated as 80 x 48
        small[i + 15] = 48;
      }
    r = DecodeWith(IEHeifDecode, small, &bmp, params);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.reason.find("larger than its header states"), std::string::npos) << name << ": " << r.reason;
  }
}

TEST(HeifReader, DispatchDetectsCountsAndLoadsEveryTopLevelImage) {
  EXPECT_EQ(DetectFileFormat(FixturePath("still.heic")), ioHEIF);
  EXPECT_EQ(DetectFileFormat(FixturePath("alpha.avif")), ioHEIF);
  EXPECT_EQ(CountFileFrames(FixturePath("two.heic")), 2);
  EXPECT_EQ(CountFileFrames(FixturePath("still.heic")), 1);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(FixturePath("two.heic") + "::1")) << io.AbortReason();
  EXPECT_EQ(io.Params().FileType, ioHEIF);
  EXPECT_EQ(bmp.Width(), 8);
  // The index of the last load stays: frame 1 of a one-image file is not there.
  EXPECT_FALSE(io.ParamsFromFile(FixturePath("alpha.avif")));
  io.Params().SetImageIndex(0);
  ASSERT_TRUE(io.ParamsFromFile(FixturePath("alpha.avif"))) << io.AbortReason();
  EXPECT_EQ(io.Params().Width, 24);
  EXPECT_EQ(io.Params().SamplesPerPixel, 4);
}

// A 1.5 KB file whose second image is a grid stating 8 x 6 pixels in its 'ispe' box while its grid record
// asks for a 28009 x 26161 canvas: libheif alone allocated 4.3 GB for it. The load fails, says why, and
// neither this process nor the decoding child comes near that.
TEST(HeifReader, DerivedCanvasBeyondTheStatedSizeFailsWithinBounds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the ThreadSanitizer build decodes HEIF in-process, without the child's memory budget";
#endif
  const std::string file =
      std::string(LB_SOURCE_DIR) + "/src/formats/heif/fuzz/regress/heif/grid-canvas-beyond-stated-size.heic";
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.ParamsFromFile(file)) << io.AbortReason();
  EXPECT_EQ(io.Params().Width, 8);
  EXPECT_FALSE(io.LoadFromFile(file + "::1"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.AbortReason().find("memory"), std::string::npos) << io.AbortReason();
  EXPECT_TRUE(bmp.IsEmpty() || bmp.Width() * int64_t(bmp.Height()) <= 8 * 6);
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  constexpr long kBoundKb = 1L << 20;  // 1 GB
  EXPECT_LT(self.ru_maxrss, kBoundKb);
  EXPECT_LT(children.ru_maxrss, kBoundKb);
}

}  // namespace
}  // namespace lightbox
