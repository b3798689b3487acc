#include <gtest/gtest.h>

#include "formats/svg/svg_probe.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/service_test_util.h"
#include "platform/svg_service.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

std::vector<uint8_t> Fixture(const std::string& name) {
  return testing::ReadFixture("src/formats/svg/fixtures/" + name);
}
std::string FixturePath(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/svg/fixtures/" + name;
}

// Expected pixels: rsvg-convert's output, from make_fixtures.sh.
TEST(SvgReader, RendersAtItsOwnOrTheRequestedSizeLikeTheLibraryTool) {
  struct Case {
    int32_t toW, toH, w, h;
    uint64_t checksum;
  };
  const Case cases[] = {
      {0, 0, 30, 20, 0x7bef1b0b0d235697ull},
      {60, 0, 60, 40, 0x6e2455f3cab87cacull},
      {0, 10, 15, 10, 0xa76f205b4d1ba78cull},
      {60, 10, 15, 10, 0xa76f205b4d1ba78cull},  // both: the largest size inside them
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParams params;
    params.LoadToWidth = c.toW;
    params.LoadToHeight = c.toH;
    auto r = DecodeWith(IESvgDecode, Fixture("shapes.svg"), &bmp, params);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(bmp.Width(), c.w) << c.toW << "x" << c.toH;
    EXPECT_EQ(bmp.Height(), c.h) << c.toW << "x" << c.toH;
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(testing::PixelChecksum(bmp), c.checksum) << c.toW << "x" << c.toH;
  }
}

#if defined(__SANITIZE_THREAD__)
#define LB_SVG_DRAWN_IN_PROCESS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LB_SVG_DRAWN_IN_PROCESS 1
#endif
#endif

// Documents that make the library abort the process or take seconds and gigabytes: drawn in a child with a
// budget, each is a failed load with a reason, and this process goes on.
TEST(SvgReader, LibraryAbortsAndStormsAreFailedLoads) {
#ifdef LB_SVG_DRAWN_IN_PROCESS
  GTEST_SKIP() << "this build draws in its own process";
#else
  const char* documents[] = {
      // librsvg aborts on a font size this large.
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">)"
      R"(<text y="40" font-size="1e38">Hi</text></svg>)",
      // A blur and a dilation of a radius far beyond the image: tens of seconds and whole-size surfaces.
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="4096"><filter id="f" x="-100" y="-100" )"
      R"(width="200" height="200"><feGaussianBlur stdDeviation="100000"/><feMorphology radius="100000"/>)"
      R"svg(</filter><rect width="4096" height="4096" filter="url(#f)"/></svg>)svg",
  };
  for (const char* doc : documents) {
    const std::string text(doc);
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IESvgDecode, std::vector<uint8_t>(text.begin(), text.end()), &bmp, params);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_FALSE(r.reason.empty()) << text;
  }
#endif
}

TEST(SvgReader, ViewBoxGivesTheSizeWhenWidthAndHeightAreMissing) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IESvgDecode, Fixture("viewbox-only.svg"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(bmp.Width(), 40);
  EXPECT_EQ(bmp.Height(), 10);
  const uint8_t* p = bmp.Scanline(5) + 3 * 20;
  EXPECT_EQ(p[0], 0x99);
  EXPECT_EQ(p[1], 0x66);
  EXPECT_EQ(p[2], 0x33);
}

// A huge own size (view box alone, or width and height) is drawn scaled down to the default drawing size,
// shape kept and drawing whole; a size asked for is drawn as asked.
TEST(SvgReader, HugeOwnSizesAreDrawnAtTheDefaultDrawingSize) {
  struct Case {
    const char* size;
    int32_t toW, w, h;
  };
  const Case cases[] = {
      {R"(viewBox="0 0 30000 30000")", 0, 4096, 4096},
      {R"(width="32767" height="8191.75")", 0, 8192, 2048},
      {R"(width="900000" height="900000")", 0, 4096, 4096},  // beyond the pixel limit
      {R"(width="6000" height="3000")", 0, 5793, 2897},
      {R"(width="6000" height="3000")", 6000, 6000, 3000},  // asked for: as asked
  };
  for (const Case& c : cases) {
    // A black square over the right half of the drawing, whatever its size.
    const std::string doc = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") + c.size +
                            R"(><rect x="50%" y="0" width="50%" height="100%"/></svg>)";
    TIEBitmap bmp;
    TIOParams params;
    params.LoadToWidth = c.toW;
    auto r = DecodeWith(IESvgDecode, std::vector<uint8_t>(doc.begin(), doc.end()), &bmp, params);
    ASSERT_TRUE(r.ok) << c.size << ": " << r.reason;
    EXPECT_EQ(bmp.Width(), c.w) << c.size;
    EXPECT_EQ(bmp.Height(), c.h) << c.size;
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    const int32_t y = bmp.Height() / 2;
    EXPECT_EQ(bmp.AlphaChannelOpt()->Scanline(y)[bmp.Width() / 4], 0) << c.size;
    EXPECT_EQ(bmp.AlphaChannelOpt()->Scanline(y)[bmp.Width() * 3 / 4], 255) << c.size;
    EXPECT_EQ(bmp.AlphaChannelOpt()->Scanline(y)[bmp.Width() - 2], 255) << c.size;
  }
}

// A size that is not whole pixels: the bitmap is rounded up, the drawing keeps its exact size and the rest
// of the last column and row stays transparent (half covered here).
TEST(SvgReader, FractionalSizeIsDrawnExactlyNotStretched) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='10.5' height='4.5'>"
      "<rect width='10.5' height='4.5' fill='#ff0000'/></svg>";
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IESvgDecode, std::vector<uint8_t>(svg.begin(), svg.end()), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(bmp.Width(), 11);
  ASSERT_EQ(bmp.Height(), 5);
  TIEBitmap* alpha = bmp.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Scanline(3)[9], 255);
  EXPECT_EQ(bmp.Scanline(3)[3 * 9 + 2], 255) << "red inside";
  EXPECT_NEAR(alpha->Scanline(3)[10], 128, 2) << "last column half covered";
  EXPECT_NEAR(alpha->Scanline(4)[9], 128, 2) << "last row half covered";
  EXPECT_NEAR(alpha->Scanline(4)[10], 64, 2);
}

TEST(SvgReader, FailuresSayWhy) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not XML", "<svg this is not xml"},
      {"no size", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\" height=\"5\"/></svg>"},
      {"zero size", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"10\"/>"},
      {"text that mentions <svg", "notes about the <svg element\n"},
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IESvgDecode, std::vector<uint8_t>(c.text.begin(), c.text.end()), &bmp, params);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.reason.empty()) << c.name;
  }
  // The file ends in a newline, which a document does without.
  testing::ExpectTruncationsFail(IESvgDecode, Fixture("shapes.svg"), 2);
  testing::ExpectPixelLimitRefuses(IESvgDecode, Fixture("shapes.svg"), 30 * 20);
  // A huge size asked for is refused before cairo allocates its canvas.
  const std::string huge = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"900\"/>";
  TIEBitmap bmp;
  TIOParams params;
  params.LoadToWidth = 900000;
  auto r = DecodeWith(IESvgDecode, std::vector<uint8_t>(huge.begin(), huge.end()), &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("pixel limit"), std::string::npos) << r.reason;
}

// File loads keep their own size unless AutoScaleImport asks for the requested one.
TEST(SvgReader, DispatchRendersFilesAtTheRequestedSizeOnlyWhenAsked) {
  const std::string file = FixturePath("shapes.svg");
  EXPECT_EQ(DetectFileFormat(file), ioSVG);
  EXPECT_EQ(CountFileFrames(file), 1);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  io.Params().LoadToWidth = 60;
  ASSERT_TRUE(io.LoadFromFile(file)) << io.AbortReason();
  EXPECT_EQ(bmp.Width(), 30);
  EXPECT_EQ(io.Params().LoadToWidth, 60);
  io.Params().AutoScaleImport = true;
  ASSERT_TRUE(io.LoadFromFile(file)) << io.AbortReason();
  EXPECT_EQ(bmp.Width(), 60);
  EXPECT_EQ(bmp.Height(), 40);
  EXPECT_EQ(io.Params().FileType, ioSVG);
}

}  // namespace
}  // namespace lightbox
