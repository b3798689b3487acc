#include <gtest/gtest.h>

#include <csignal>

#include "io/detect.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/jxr_service.h"
#include "platform/service_test_util.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

std::vector<uint8_t> Fixture(const std::string& name) {
  return testing::ReadFixture("src/formats/jxr/fixtures/" + name);
}
std::string FixturePath(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/jxr/fixtures/" + name;
}

TEST(JxrReader, ImagesMatchTheSourceAndTheLibraryDecoder) {
  for (const char* name : {"lossless.jxr", "alpha.jxr"}) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEJxrDecode, Fixture(name), &bmp, params);
    ASSERT_TRUE(r.ok) << name << ": " << r.reason;
    EXPECT_EQ(params.ImageCount(), 1);
    const bool alpha = std::string(name) == "alpha.jxr";
    EXPECT_EQ(params.SamplesPerPixel, alpha ? 4 : 3);
    testing::ExpectPattern(bmp, alpha);
  }
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxrDecode, Fixture("lossy.jxr"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  // JxrDecApp's output, from make_fixtures.sh.
  EXPECT_EQ(testing::PixelChecksum(bmp), 0xda8de1f43c8dc272ull);
}

// jxrlib converts no 16-bit grey to colour: the samples are taken as decoded and rounded to 8 bits, every
// row of the ramp as JxrDecApp gives it.
TEST(JxrReader, SixteenBitGreyIsRoundedToEightBits) {
  const uint8_t column[24] = {0,   11,  22,  33,  44,  55,  67,  78,  89,  100, 111, 122,
                              133, 144, 155, 166, 177, 188, 200, 211, 222, 233, 244, 255};
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxrDecode, Fixture("gray16.jxr"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(bmp.Width(), 8);
  ASSERT_EQ(bmp.Height(), 24);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  for (int y = 0; y < 24; ++y)
    for (int x : {0, 7})
      for (int c = 0; c < 3; ++c) ASSERT_EQ(bmp.Scanline(y)[3 * x + c], column[y]) << x << "," << y;
}

TEST(JxrReader, FailuresSayWhy) {
  testing::ExpectTruncationsFail(IEJxrDecode, Fixture("lossless.jxr"));
  testing::ExpectPixelLimitRefuses(IEJxrDecode, Fixture("lossy.jxr"), 24 * 16);
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxrDecode, Fixture("lossy.jxr"), &bmp, params, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("no frame 1"), std::string::npos) << r.reason;
  // An orientation past the eight there are: jxrlib would abort the process on it.
  auto bad = Fixture("lossless.jxr");
  const size_t ifd = bad[4] | bad[5] << 8, entries = bad[ifd] | bad[ifd + 1] << 8;
  bool patched = false;
  for (size_t i = 0; i < entries; ++i) {
    uint8_t* e = &bad[ifd + 2 + 12 * i];
    if (e[0] == 0x02 && e[1] == 0xBC) {
      e[8] = 9;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  r = DecodeWith(IEJxrDecode, bad, &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("header is corrupt"), std::string::npos) << r.reason;
}

TEST(JxrReader, DispatchDetectsCountsAndLoads) {
  EXPECT_EQ(DetectFileFormat(FixturePath("lossy.jxr")), ioHDP);
  EXPECT_EQ(CountFileFrames(FixturePath("lossy.jxr")), 1);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(FixturePath("alpha.jxr"))) << io.AbortReason();
  EXPECT_EQ(io.Params().FileType, ioHDP);
  EXPECT_NE(bmp.AlphaChannelOpt(), nullptr);
}

// A decoder killed from outside (the out-of-memory killer, a user) is not damaged data.
TEST(JxrReader, AKilledDecoderSaysSo) {
  testing::ScopedChildSignal kill(SIGKILL);
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEJxrDecode, Fixture("lossless.jxr"), &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "the JPEG XR decoder was killed by signal 9 (Killed)");
}

}  // namespace
}  // namespace lightbox
