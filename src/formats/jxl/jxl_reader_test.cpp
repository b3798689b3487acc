#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "io/detect.h"
#include "io/format_registry.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/jxl_service.h"
#include "platform/service_image.h"
#include "platform/service_test_util.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

std::vector<uint8_t> Fixture(const std::string& name) {
  return testing::ReadFixture("src/formats/jxl/fixtures/" + name);
}
std::string FixturePath(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/jxl/fixtures/" + name;
}

TEST(JxlReader, StillImagesMatchTheSourceAndTheLibraryDecoder) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxlDecode, Fixture("lossless.jxl"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  testing::ExpectPattern(bmp, false);

  r = DecodeWith(IEJxlDecode, Fixture("alpha.jxl"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(params.SamplesPerPixel, 4);
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  // djxl's output, from make_fixtures.sh.
  EXPECT_EQ(testing::PixelChecksum(bmp), 0x3cdd1ca2bb32fec5ull);
}

TEST(JxlReader, AnimationFramesWithTheirDelays) {
  const auto data = Fixture("animated.jxl");
  EXPECT_EQ(IEJxlFrameCount(data.data(), data.size()), 3);
  struct Frame {
    uint8_t b, g, r;
    int32_t delay;
  };
  const Frame frames[] = {{0, 0, 255, 100}, {0, 255, 0, 200}, {255, 0, 0, 300}};
  for (int32_t i = 0; i < 3; ++i) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEJxlDecode, data, &bmp, params, i);
    ASSERT_TRUE(r.ok) << i << ": " << r.reason;
    ASSERT_EQ(bmp.Width(), 8);
    EXPECT_EQ(params.ImageCount(), 3);
    EXPECT_EQ(params.JXL_DelayTime, frames[i].delay) << i;
    const uint8_t* p = bmp.Scanline(4) + 3 * 4;
    EXPECT_EQ(p[0], frames[i].b) << i;
    EXPECT_EQ(p[1], frames[i].g) << i;
    EXPECT_EQ(p[2], frames[i].r) << i;
  }
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxlDecode, data, &bmp, params, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("no frame 3"), std::string::npos) << r.reason;
}

TEST(JxlReader, FailuresSayWhy) {
  testing::ExpectTruncationsFail(IEJxlDecode, Fixture("lossless.jxl"));
  // A cut inside the last frame leaves the earlier ones readable; that frame fails.
  auto cut = Fixture("animated.jxl");
  cut.resize(cut.size() - 4);
  TIEBitmap last;
  TIOParams lastParams;
  auto lastFrame = DecodeWith(IEJxlDecode, cut, &last, lastParams, 2);
  EXPECT_FALSE(lastFrame.ok);
  EXPECT_FALSE(lastFrame.reason.empty());
  testing::ExpectPixelLimitRefuses(IEJxlDecode, Fixture("alpha.jxl"), 24 * 16);
  auto bad = Fixture("alpha.jxl");
  for (size_t i = 20; i < bad.size(); ++i) bad[i] = uint8_t(i * 13);
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxlDecode, bad, &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.reason.empty());
}

// 20 KB of header and table of contents claiming a 16384 x 16384 grey picture, with no section data: libjxl
// would allocate gigabytes for the frame before finding the data missing. The frame is decoded in a child
// whose memory is capped from the claim, where that allocation fails; the header still reads.
TEST(JxlReader, AClaimFarBeyondTheFileSizeFailsInACappedChild) {
  const auto data = testing::ReadFixture("src/formats/jxl/fuzz/regress/jxl/gray_16384_toc_without_data.jxl");
  TIOParams info;
  ASSERT_TRUE(DecodeWith(IEJxlDecode, data, nullptr, info, 0, true).ok);
  EXPECT_EQ(info.Width, 16384);
  EXPECT_EQ(info.Height, 16384);
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxlDecode, data, &bmp, params);
  EXPECT_FALSE(r.ok);
  if (kIsolateInChild)
    EXPECT_EQ(r.reason.rfind("out of memory: the JPEG XL image needs more", 0), 0u) << r.reason;
  else
    EXPECT_EQ(r.reason, kServiceUnbackedReason);
}

// A real picture can be that small for its size: 6000 x 4000 of one colour in 3.3 KB decodes (in the child).
TEST(JxlReader, AFlatPictureFarLargerThanItsFileDecodes) {
  if (!kIsolateInChild) GTEST_SKIP() << "this build has no child to contain the decoder";
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxlDecode, Fixture("flat-6000x4000.jxl"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(bmp.Width(), 6000);
  ASSERT_EQ(bmp.Height(), 4000);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{5999, 3999}, std::pair{3000, 2000}}) {
    const uint8_t* p = bmp.Scanline(y) + 3 * x;
    EXPECT_EQ((std::array<int, 3>{p[2], p[1], p[0]}), (std::array<int, 3>{40, 90, 160})) << x << "," << y;
  }
}

// JPEG XL is the imaging service's "other images" entry, by content and by its extension.
TEST(JxlReader, DispatchDetectsCountsAndLoads) {
  EXPECT_EQ(DetectFileFormat(FixturePath("lossless.jxl")), ioOtherWIC);
  EXPECT_TRUE(IsReadableByExtension("photo.JXL", false));
  EXPECT_EQ(CountFileFrames(FixturePath("animated.jxl")), 3);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(FixturePath("animated.jxl") + "::1")) << io.AbortReason();
  EXPECT_EQ(io.Params().FileType, ioOtherWIC);
  EXPECT_EQ(io.Params().ImageDelayTime(), 200);
}

}  // namespace
}  // namespace lightbox
