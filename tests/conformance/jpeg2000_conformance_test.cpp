// Every file of the shared openjpeg-conformance corpus against jpeg2000_expected.tsv (made once by
// jpeg2000_make_expected.py from OpenJPEG's own decodes): size, sample layout, pixel format and a CRC of
// the pixels, through the load dispatcher and through the params-only path, with each library (OpenJPEG and
// Grok) and with the automatic choice between them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "conformance_support.h"
#include "formats/jpeg2000/jpeg2000_reader.h"
#include "image/settings.h"
#include "io/zizirarize.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

struct Expected {
  std::string file, format, crc;
  int width = 0, height = 0, bits = 0, samples = 0;
};

std::vector<Expected> LoadTable() {
  std::vector<Expected> rows;
  for (const conformance::TableRow& r : conformance::LoadTable("jpeg2000_expected.tsv")) {
    Expected e;
    e.file = r["file"], e.format = r["format"], e.crc = r["crc32"];
    e.width = r.Int("width"), e.height = r.Int("height"), e.bits = r.Int("bits"),
    e.samples = r.Int("samples");
    rows.push_back(e);
  }
  return rows;
}

const char* FormatName(TIEPixelFormat f) {
  switch (f) {
    case ie1g:
      return "ie1g";
    case ie8g:
      return "ie8g";
    case ie16g:
      return "ie16g";
    case ie24RGB:
      return "ie24RGB";
    default:
      return "other";
  }
}

// Row bytes without padding (ie16g as little-endian words, which is the machine order here).
std::string PixelCrc(const TIEBitmap& bmp) {
  int64_t bytes = 0;
  switch (bmp.PixelFormat()) {
    case ie1g:
      bytes = (bmp.Width() + 7) / 8;
      break;
    case ie8g:
      bytes = bmp.Width();
      break;
    case ie16g:
      bytes = 2 * int64_t(bmp.Width());
      break;
    default:
      bytes = 3 * int64_t(bmp.Width());
      break;
  }
  uLong crc = crc32(0, nullptr, 0);
  for (int32_t y = 0; y < bmp.Height(); ++y) crc = crc32(crc, bmp.Scanline(y), uInt(bytes));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", crc);
  return buf;
}

class Jpeg2000Conformance : public ::testing::TestWithParam<TIEImagingEngine> {
 protected:
  void SetUp() override { IEGlobalSettings().ActiveJPEG2000Engine = GetParam(); }
  void TearDown() override { IEGlobalSettings().ActiveJPEG2000Engine = ieenAuto; }
};

INSTANTIATE_TEST_SUITE_P(Library, Jpeg2000Conformance, ::testing::Values(ieenNative, ieenDLL, ieenAuto),
                         [](const ::testing::TestParamInfo<TIEImagingEngine>& i) {
                           return std::string(i.param == ieenNative ? "OpenJPEG"
                                              : i.param == ieenDLL  ? "Grok"
                                                                    : "Auto");
                         });

TEST_P(Jpeg2000Conformance, CorpusDecodesToExpectedPixels) {
  LB_REQUIRE_CORPUS("openjpeg-conformance");
  const fs::path dir = conformance::CorpusRoot() / "openjpeg-conformance";
  const auto table = LoadTable();
  ASSERT_GE(table.size(), 30u);
  for (const Expected& e : table) {
    SCOPED_TRACE(e.file);
    const std::string path = (dir / e.file).string();
    TIEBitmap bmp;
    ZIziraRiZE io(&bmp);
    ASSERT_TRUE(io.LoadFromFile(path, 0));
    EXPECT_EQ(io.Params().FileType, e.file.ends_with(".jp2") ? 13 : 14);
    EXPECT_EQ(bmp.Width(), e.width);
    EXPECT_EQ(bmp.Height(), e.height);
    EXPECT_STREQ(FormatName(bmp.PixelFormat()), e.format.c_str());
    EXPECT_EQ(io.Params().BitsPerSample, e.bits);
    EXPECT_EQ(io.Params().SamplesPerPixel, e.samples);
    EXPECT_EQ(PixelCrc(bmp), e.crc);

    ZIziraRiZE header;
    ASSERT_TRUE(header.ParamsFromFile(path, 0));
    EXPECT_EQ(header.Params().Width, e.width);
    EXPECT_EQ(header.Params().Height, e.height);
    EXPECT_EQ(header.Params().BitsPerSample, e.bits);  // a palette is expanded only by decoding
    EXPECT_EQ(header.Params().SamplesPerPixel, e.samples);
  }
}

}  // namespace
}  // namespace lightbox
