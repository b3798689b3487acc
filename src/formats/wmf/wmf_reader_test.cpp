#include <gtest/gtest.h>

#include <csignal>
#include <utility>

#include "formats/wmf/wmf_probe.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/service_test_util.h"
#include "platform/wmf_service.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

std::vector<uint8_t> Fixture(const std::string& name) {
  return testing::ReadFixture("src/formats/wmf/fixtures/" + name);
}
std::string FixturePath(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/wmf/fixtures/" + name;
}

// Red at a point of the picture's top-left quarter, blue elsewhere (make_fixtures.py).
void ExpectTwoRects(TIEBitmap& bmp) {
  auto at = [&](double fx, double fy) {
    const uint8_t* p = bmp.Scanline(int32_t(fy * bmp.Height())) + 3 * int32_t(fx * bmp.Width());
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(at(0.25, 0.25), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(at(0.75, 0.25), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(at(0.25, 0.75), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(at(0.75, 0.75), (std::array<int, 3>{0, 0, 255}));
}

TEST(WmfReader, DrawsAtItsPlaceableSizeOrTheRequestedOne) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWmfDecode, Fixture("two-rects.wmf"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(bmp.Width(), 96);
  EXPECT_EQ(bmp.Height(), 64);
  EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
  ExpectTwoRects(bmp);

  params.LoadToWidth = 48;
  r = DecodeWith(IEWmfDecode, Fixture("two-rects.wmf"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(bmp.Width(), 48);
  EXPECT_EQ(bmp.Height(), 32);
  ExpectTwoRects(bmp);

  TIOParams plain;
  r = DecodeWith(IEWmfDecode, Fixture("plain-header.wmf"), &bmp, plain);
  ASSERT_TRUE(r.ok) << r.reason;
  ExpectTwoRects(bmp);
}

TEST(WmfReader, FailuresSayWhy) {
  testing::ExpectTruncationsFail(IEWmfDecode, Fixture("two-rects.wmf"));
  testing::ExpectPixelLimitRefuses(IEWmfDecode, Fixture("two-rects.wmf"), 96 * 64);
  // A largest-record field far beyond the file, which libwmf would size a buffer from.
  auto huge = Fixture("two-rects.wmf");
  huge[22 + 12] = 0x61;
  huge[22 + 15] = 0x61;
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWmfDecode, huge, &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "the metafile header is corrupt");
}

TEST(WmfReader, DispatchDetectsAndLoads) {
  const std::string file = FixturePath("two-rects.wmf");
  EXPECT_EQ(DetectFileFormat(file), ioWMF);
  EXPECT_EQ(CountFileFrames(file), 1);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(file)) << io.AbortReason();
  EXPECT_EQ(io.Params().FileType, ioWMF);
  EXPECT_EQ(bmp.Width(), 96);
}

// A player killed or stopped from outside is not a damaged metafile (a stopped one is ended at the time
// limit).
TEST(WmfReader, AKilledOrStoppedPlayerSaysSo) {
  for (const auto& [sig, text] :
       {std::pair{SIGKILL, "the metafile player was killed by signal 9 (Killed)"},
        std::pair{
            SIGSTOP,
            "the metafile player was stopped (signal 19, Stopped (signal)) and did not finish in time"}}) {
    testing::ScopedChildSignal signal(sig);
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWmfDecode, Fixture("two-rects.wmf"), &bmp, params);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, text);
  }
}

}  // namespace
}  // namespace lightbox
