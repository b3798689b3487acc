// Every PNG of the corpus decodes to the pixels and alpha libpng gives with the same transformations (no
// gamma), and every file the suite marks as corrupt (x*.png) or libpng refuses is refused cleanly, except
// the two whose only fault is a checksum (loaded with a warning). The one
// difference the reader has by rule: 1-bit gray images are read without transformations, as ie1g, so a
// tRNS gray value gives them no transparency (expected alpha 255).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conformance_support.h"
#include "formats/png/png_reader.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusPngs() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(conformance::CorpusRoot(), ec))
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reference: libpng straight, expanded to 8-bit RGBA. Returns false when libpng refuses the file. Buffers
// belong to the caller: libpng's error jump must not skip a destructor here.
bool ReferenceRGBA(const std::vector<uint8_t>& file, int& w, int& h, int& depth, int& colorType,
                   std::vector<uint8_t>& rgba, std::vector<png_bytep>& rows) {
  struct Src {
    const std::vector<uint8_t>* data;
    size_t pos;
  } src{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep d, size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(p));
    if (s->pos + n > s->data->size()) png_error(p, "short");
    std::copy_n(s->data->data() + s->pos, n, d);
    s->pos += n;
  });
  png_read_info(png, info);
  w = int(png_get_image_width(png, info));
  h = int(png_get_image_height(png, info));
  depth = png_get_bit_depth(png, info);
  colorType = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  rgba.assign(size_t(w) * size_t(h) * 4, 0);
  rows.assign(static_cast<size_t>(h), nullptr);
  for (int y = 0; y < h; ++y) rows[size_t(y)] = rgba.data() + size_t(y) * size_t(w) * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

TEST(PngConformance, EveryFileMatchesLibpngOrIsRefused) {
  LB_REQUIRE_CORPUS("pngsuite");
  const auto files = CorpusPngs();
  int good = 0, bad = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string name = path.filename().string();
    std::vector<uint8_t> data = ReadAll(path);
    TMemoryStream s(data);
    TIEBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    DecodePngStream(s, &bmp, params, rec, false);
    int w = 0, h = 0, depth = 0, colorType = 0;
    std::vector<uint8_t> ref;
    std::vector<png_bytep> refRows;
    const bool refOk = ReferenceRGBA(data, w, h, depth, colorType, ref, refRows);
    // Corrupt only in a checksum: shown, as lenient viewers show them, with a warning saying so.
    if (name == "xcsn0g01.png" || name == "xhdn0g08.png") {
      EXPECT_FALSE(aborting) << "a wrong checksum alone costs no picture";
      EXPECT_EQ(params.LoadWarningCount, 1);
      EXPECT_EQ(bmp.Width(), 32);
      ++good;
      continue;
    }
    if ((name[0] == 'x' && path.parent_path().filename() == "png") || !refOk) {
      EXPECT_TRUE(aborting) << "corrupt or refused by libpng: must be refused";
      ++bad;
      continue;
    }
    ASSERT_FALSE(aborting);
    ASSERT_EQ(bmp.Width(), w);
    ASSERT_EQ(bmp.Height(), h);
    const bool opaqueByRule = depth == 1 && colorType == PNG_COLOR_TYPE_GRAY;
    std::vector<TRGB> row(static_cast<size_t>(w));
    const TIEBitmap* alpha = bmp.AlphaChannelOpt();
    for (int y = 0; y < h; ++y) {
      bmp.RowToRGB(y, row.data());
      for (int x = 0; x < w; ++x) {
        const uint8_t* r = ref.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
        ASSERT_EQ(row[size_t(x)], CreateRGB(r[0], r[1], r[2])) << "at " << x << "," << y;
        const uint8_t a = alpha ? alpha->Scanline(y)[x] : 255;
        ASSERT_EQ(a, opaqueByRule ? 255 : r[3]) << "alpha at " << x << "," << y;
      }
    }
    ++good;
  }
  EXPECT_GT(good, 150);
  EXPECT_GT(bad, 5);
}

}  // namespace
}  // namespace lightbox
