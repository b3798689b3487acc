#include <gtest/gtest.h>

#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/service_test_support.h"
#include "io/zizirarize.h"
#include "platform/format_services.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using testing::Bytes;

const std::string kPages = std::string(LB_SOURCE_DIR) + "/src/formats/pdf/testdata/pages.pdf";

struct ExpectedPage {
  int32_t page, width, height;
  uint64_t checksum;
};
const ExpectedPage kExpected[] = {
#include "testdata/pages_expected.inc"
};

TEST(PDF, CountsPagesAndRendersEachLikePdftoppm) {
  EXPECT_EQ(CountFileFrames(kPages), 3);
  for (const ExpectedPage& e : kExpected) {
    ZIziraRiZE io;
    ASSERT_TRUE(io.LoadFromFile(kPages + "::" + std::to_string(e.page)))
        << e.page << ": " << io.AbortReason();
    const TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Width(), e.width) << e.page;
    EXPECT_EQ(b.Height(), e.height) << e.page;
    EXPECT_EQ(testing::RgbChecksum(b), e.checksum) << "page " << e.page;
    const TIOParams& p = io.Params();
    EXPECT_EQ(p.FileType, ioPDF);
    EXPECT_EQ(p.ImageCount(), 3);
    EXPECT_EQ(p.ImageIndex(), e.page);
    EXPECT_EQ(p.DpiX(), 150);
    EXPECT_EQ(p.Width, e.width);
    EXPECT_EQ(p.PDF_Title, "Lightbox test");
  }
  // Parameters alone, without rendering.
  ZIziraRiZE io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.ParamsFromFile(kPages));
  EXPECT_EQ(io.Params().Width, 300);
  EXPECT_EQ(io.Params().PDF_PaperWidth, 144);
}

TEST(PDF, DamagedDocumentsAndOversizedPagesFailWithAReason) {
  const Bytes whole = testing::ReadWholeFile(kPages);
  ASSERT_GT(whole.size(), 600u);
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    int64_t pixelLimit;
    const char* reason;
  };
  const Case cases[] = {
      {"cut after its header", dir.Write("cut.pdf", Bytes(whole.begin(), whole.begin() + 60)), 0, "PDF"},
      {"header then junk", dir.Write("junk.pdf", testing::Cat(testing::Str("%PDF-1.4\n"), Bytes(400, 0x9C))),
       0, "PDF"},
      {"page past the last", kPages + "::3", 0, "no such page"},
      {"page over the pixel limit", kPages + "::0", 200 * 300 - 1, "too large"},
  };
  for (const Case& c : cases) {
    ZIziraRiZE io;
    if (c.pixelLimit) io.Limits.MaxImagePixels = c.pixelLimit;
    EXPECT_FALSE(io.LoadFromFile(c.file)) << c.name;
    EXPECT_TRUE(io.Aborting()) << c.name;
    EXPECT_NE(io.AbortReason().find(c.reason), std::string::npos) << c.name << ": " << io.AbortReason();
  }
  // A damaged document is recognised by its header but holds nothing to show.
  EXPECT_EQ(CountFileFrames(cases[1].file), 0);
  EXPECT_EQ(CountFileFrames(cases[0].file), 0);
}

// Pages far larger than a screen at the default resolution (30000 x 30000 pixels and more, which poppler
// cannot allocate and hands back as a 1 x 1 picture) are rendered whole at the lower resolution that fits
// the default drawing size.
TEST(PDF, HugePagesAreRenderedAtALowerResolution) {
  testing::TempDir dir;
  struct Case {
    const char* box;
    int32_t width, height, dpi;
  };
  const Case cases[] = {
      {"0 0 14400 14400", 4000, 4000, 20},
      {"0 0 144 144000", 128, 128000, 64},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write(
        "huge.pdf", testing::Str(std::string("%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                                             "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                                             "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [") +
                                 c.box + "] >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"));
    ZIziraRiZE io;
    ASSERT_TRUE(io.LoadFromFile(file)) << c.box << ": " << io.AbortReason();
    EXPECT_EQ(io.IEBitmap()->Width(), c.width) << c.box;
    EXPECT_EQ(io.IEBitmap()->Height(), c.height) << c.box;
    EXPECT_EQ(io.Params().DpiX(), c.dpi) << c.box;
    const uint8_t* row = io.IEBitmap()->Scanline(c.height - 1);
    EXPECT_EQ(row[3 * (c.width - 1)], 255) << c.box;  // white paper to the last pixel
  }
}

TEST(PDF, PageCountLeavesTheStreamWhereItWas) {
  TMemoryStream s(testing::Cat(testing::Str("lead"), testing::ReadWholeFile(kPages)));
  s.SetPosition(4);
  EXPECT_EQ(IEPDFPageCount(s), 3);
  EXPECT_EQ(s.Position(), 4);
}

}  // namespace
}  // namespace lightbox
