// Image decoding through the TIFF load body: pixel formats, row conversions, masks, strips, tiles, planes.
#include "formats/tiff/tiff_decode.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>

#include "formats/tiff/tiff_codecs.h"
#include "formats/tiff/tiff_test_util.h"
#include "image/settings.h"

namespace lightbox {
namespace {

using testing::BuildTiff;
using testing::LoadTiff;
using testing::TiffPage;
using testing::TiffTag;

TiffTag Short(uint16_t tag, std::vector<uint64_t> v) {
  return {tag, 3, std::move(v)};
}

TiffPage Page(int w, int h, int pi, int spp, int bps, std::vector<uint8_t> data,
              std::vector<TiffTag> extra = {}) {
  TiffPage p;
  p.Width = w, p.Height = h;
  p.Tags = {Short(258, std::vector<uint64_t>(size_t(spp), uint64_t(bps))), Short(262, {uint64_t(pi)}),
            Short(277, {uint64_t(spp)})};
  for (auto& t : extra) p.Tags.push_back(t);
  p.Strips = {std::move(data)};
  return p;
}

std::vector<uint8_t> Row(TIEBitmap& b, int y, size_t n) {
  const uint8_t* s = b.Scanline(y);
  return std::vector<uint8_t>(s, s + n);
}
std::vector<uint8_t> AlphaRow(TIEBitmap& b, int y, size_t n) {
  TIEBitmap* a = b.AlphaChannelOpt();
  if (!a) return {};
  return Row(*a, y, n);
}

struct ConvCase {
  const char* name;
  TiffPage page;
  bool native;
  bool bigEndian;
  TIEPixelFormat format;
  std::vector<uint8_t> row0;   // leading bytes of row 0
  std::vector<uint8_t> alpha;  // alpha of row 0; empty: no alpha channel
};

TEST(TiffDecode, RowConversions) {
  std::vector<uint64_t> cmap(3 * 256, 0);
  cmap[1] = 0x1100, cmap[256 + 1] = 0x2200, cmap[512 + 1] = 0x3300;  // entry 1 = (0x11, 0x22, 0x33)
  cmap[15] = 0xFF00;                                                 // entry 15 = red
  std::vector<uint64_t> cmap4(cmap.begin(), cmap.begin() + 16);
  cmap4.insert(cmap4.end(), cmap.begin() + 256, cmap.begin() + 272);
  cmap4.insert(cmap4.end(), cmap.begin() + 512, cmap.begin() + 528);
  const TiffTag palette{320, 3, cmap}, palette4{320, 3, cmap4};
  const ConvCase cases[] = {
      {"gray8", Page(2, 1, 1, 1, 8, {10, 200}), false, false, ie24RGB, {10, 10, 10, 200, 200, 200}, {}},
      {"gray8 white-is-zero native", Page(2, 1, 0, 1, 8, {10, 200}), true, false, ie8g, {245, 55}, {}},
      {"rgb8", Page(2, 1, 2, 3, 8, {1, 2, 3, 4, 5, 6}), false, false, ie24RGB, {3, 2, 1, 6, 5, 4}, {}},
      {"rgba8 unassociated",
       Page(2, 1, 2, 4, 8, {1, 2, 3, 128, 4, 5, 6, 255}, {Short(338, {2})}),
       false,
       false,
       ie24RGB,
       {3, 2, 1, 6, 5, 4},
       {128, 255}},
      {"rgba8 associated un-premultiplied",
       Page(1, 1, 2, 4, 8, {64, 32, 16, 128}, {Short(338, {1})}),
       false,
       false,
       ie24RGB,
       {31, 63, 127},
       {128}},
      {"five samples associated alpha un-premultiplied",
       Page(1, 1, 2, 5, 8, {64, 32, 16, 128, 9}, {Short(338, {1, 0})}),
       false,
       false,
       ie24RGB,
       {31, 63, 127},
       {128}},
      {"palette8 native", Page(2, 1, 3, 1, 8, {1, 0}, {palette}), true, false, ie8p, {1, 0}, {}},
      {"palette8",
       Page(2, 1, 3, 1, 8, {1, 0}, {palette}),
       false,
       false,
       ie24RGB,
       {0x33, 0x22, 0x11, 0, 0, 0},
       {}},
      {"palette4 indices 15 and 0",
       Page(2, 1, 3, 1, 4, {0xF0}, {palette4}),
       false,
       false,
       ie24RGB,
       {0, 0, 255, 0, 0, 0},
       {}},
      {"gray4 0xF0", Page(2, 1, 1, 1, 4, {0xF0}), false, false, ie24RGB, {255, 255, 255, 0, 0, 0}, {}},
      {"gray16 signed big-endian",
       Page(2, 1, 1, 1, 16, {0x00, 0x00, 0x7F, 0xFF}, {Short(339, {2})}),
       false,
       true,
       ie24RGB,
       {128, 128, 128, 255, 255, 255},
       {}},
      {"gray16 white-is-zero native",
       Page(1, 1, 0, 1, 16, {0x34, 0x12}),
       true,
       false,
       ie16g,
       {0xCB, 0xED},
       {}},
      {"gray12",
       Page(2, 1, 1, 1, 12, {0xAB, 0xCD, 0xEF}),
       false,
       false,
       ie24RGB,
       {0xAB, 0xAB, 0xAB, 0xDE, 0xDE, 0xDE},
       {}},
      {"gray12 native",
       Page(2, 1, 1, 1, 12, {0xAB, 0xCD, 0xEF}),
       true,
       false,
       ie16g,
       {0xC0, 0xAB, 0xF0, 0xDE},
       {}},
      {"rgb16 big-endian native",
       Page(1, 1, 2, 3, 16, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}),
       true,
       true,
       ie48RGB,
       {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A},
       {}},
      {"rgb555", Page(1, 1, 2, 1, 16, {0x1F, 0x7C}), false, false, ie24RGB, {0xF8, 0, 0xF8}, {}},
      {"cmyk8 native", Page(1, 1, 5, 4, 8, {0, 255, 10, 20}), true, false, ieCMYK, {255, 0, 245, 235}, {}},
      {"cmyk16 native",
       Page(1, 1, 5, 4, 16, {0, 0, 0, 0xFF, 0, 0x10, 0, 0x80}),
       true,
       false,
       ieCMYK,
       {255, 0, 239, 127},
       {}},
      {"gray+alpha",
       Page(2, 1, 0, 2, 8, {0, 10, 255, 20}),
       false,
       false,
       ie24RGB,
       {255, 255, 255, 0, 0, 0},
       {10, 20}},
      {"palette+alpha: the mask takes the sample",
       Page(1, 1, 3, 2, 8, {1, 55}, {palette}),
       false,
       false,
       ie24RGB,
       {0x33, 0x22, 0x11},
       {55}},
      // 1-bit: black-is-zero stays as is; white-is-zero uncompressed is inverted; RGB-tagged bilevel reads as
      // white-is-zero.
      {"bilevel black-is-zero", Page(8, 1, 1, 1, 1, {0xA5}), false, false, ie1g, {0xA5}, {}},
      {"bilevel white-is-zero", Page(8, 1, 0, 1, 1, {0xA5}), false, false, ie1g, {0x5A}, {}},
      {"bilevel tagged rgb", Page(8, 1, 2, 1, 1, {0xA5}), false, false, ie1g, {0x5A}, {}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        LoadTiff(BuildTiff({c.page}, !c.bigEndian), [&](TIOParams& p) { p.NativePixelFormat = c.native; });
    ASSERT_FALSE(r->Aborting);
    ASSERT_EQ(r->Bitmap.PixelFormat(), c.format);
    EXPECT_EQ(Row(r->Bitmap, 0, c.row0.size()), c.row0);
    EXPECT_EQ(AlphaRow(r->Bitmap, 0, c.alpha.size()), c.alpha);
  }
}

TEST(TiffDecode, WideRgbRowsAreReordered) {
  // Wide enough for the several-pixels-at-a-time path and its scalar tail.
  for (int w : {5, 6, 7, 13, 64}) {
    std::vector<uint8_t> rgb(size_t(w) * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 11 + 3);
    auto r = LoadTiff(BuildTiff({Page(w, 1, 2, 3, 8, rgb)}));
    ASSERT_FALSE(r->Aborting);
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(r->Bitmap.Pixels(x, 0), CreateRGB(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]))
          << w << " " << x;
  }
}

// Records what the reader hands to the colour converter.
struct Recorded {
  TIECMSColorSpace cs = iecmsBGR;
  std::vector<uint8_t> in;
  int32_t width = 0;
};
Recorded g_recorded;
void RecordingConvert(void* in, TIECMSColorSpace cs, void* out, TIECMSColorSpace, int32_t w, TIOParams*) {
  g_recorded.cs = cs;
  g_recorded.width = w;
  const size_t bytes = cs == iecmsCMYK                             ? 4
                       : cs == iecmsGray8                          ? 1
                       : (cs == iecmsRGB48 || cs == iecmsRGB48_SE) ? 6
                                                                   : 3;
  g_recorded.in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + bytes * size_t(w));
  std::memset(out, 0x77, size_t(w) * 3);
}

TEST(TiffDecode, ColourSpacesGoThroughTheConverter) {
  struct Case {
    const char* name;
    TiffPage page;
    TIECMSColorSpace cs;
    std::vector<uint8_t> in;
  } cases[] = {
      {"cmyk8 inverted", Page(1, 1, 5, 4, 8, {0, 255, 10, 20}), iecmsCMYK, {255, 0, 245, 235}},
      {"cmyk5 first four samples",
       Page(1, 1, 5, 5, 8, {0, 255, 10, 20, 99}, {Short(338, {2})}),
       iecmsCMYK,
       {255, 0, 245, 235}},
      {"lab", Page(1, 1, 8, 3, 8, {50, 0x80, 0x7F}), iecmsCIELab, {50, 0x80, 0x7F}},
      {"ycbcr 2x1",
       Page(2, 1, 6, 3, 8, {10, 20, 128, 129}, {Short(530, {2, 1})}),
       iecmsYCBCR,
       {10, 128, 129, 20, 128, 129}},
      {"rgb16 little-endian", Page(1, 1, 2, 3, 16, {1, 2, 3, 4, 5, 6}), iecmsRGB48, {1, 2, 3, 4, 5, 6}},
      {"rgba16 drops the fourth sample",
       Page(1, 1, 2, 4, 16, {1, 2, 3, 4, 5, 6, 7, 8}),
       iecmsRGB48,
       {1, 2, 3, 4, 5, 6}},
      {"gray+alpha black-is-zero", Page(2, 1, 1, 2, 8, {7, 1, 9, 2}), iecmsGray8, {7, 9}},
  };
  TIEConvertColorFunction saved = IEGlobalSettings().ConvertColorFunction;
  IEGlobalSettings().ConvertColorFunction = RecordingConvert;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorded = {};
    auto r = LoadTiff(BuildTiff({c.page}));
    EXPECT_FALSE(r->Aborting);
    EXPECT_EQ(g_recorded.cs, c.cs);
    EXPECT_EQ(g_recorded.in, c.in);
    EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{0x77, 0x77, 0x77}));
  }
  IEGlobalSettings().ConvertColorFunction = saved;
}

TEST(TiffDecode, IgnoreAlphaDropsTheMask) {
  std::vector<uint8_t> file = BuildTiff({Page(1, 1, 2, 4, 8, {1, 2, 3, 128}, {Short(338, {2})})});
  for (bool ignore : {false, true}) {
    TMemoryStream s(file);
    TIEBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec pr;
    pr.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    int32_t pages = 0;
    ReadTIFFStream(&bmp, s, pages, params, pr, mask, {.IgnoreAlpha = ignore});
    EXPECT_FALSE(aborting);
    EXPECT_EQ(mask != nullptr, !ignore);
    if (mask) {
      EXPECT_EQ(mask->GetPixel(0, 0), 128);
    }
    EXPECT_EQ(Row(bmp, 0, 3), (std::vector<uint8_t>{3, 2, 1}));
  }
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& d) {
  uLongf len = compressBound(uLong(d.size()));
  std::vector<uint8_t> z(len);
  compress(z.data(), &len, d.data(), uLong(d.size()));
  z.resize(len);
  return z;
}
std::vector<uint8_t> Xz(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out(d.size() + 1024);
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, d.data(), d.size(), out.data(), &pos, out.size());
  out.resize(pos);
  return out;
}
// PackBits as TIFF writes it: every row packed on its own (here as literal runs); with rowSize the whole
// data, runs cross rows as some writers make them.
std::vector<uint8_t> PackBitsLiteral(const std::vector<uint8_t>& d, size_t rowSize) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < d.size(); i += std::min<size_t>(128, rowSize - i % rowSize)) {
    size_t n = std::min({size_t(128), d.size() - i, rowSize - i % rowSize});
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), d.begin() + int64_t(i), d.begin() + int64_t(i + n));
  }
  return out;
}

TEST(TiffDecode, CompressionsAndPredictors) {
  // 5 x 3 RGB with horizontal differencing applied by hand.
  const int w = 5, h = 3;
  std::vector<uint8_t> plain(size_t(w * h * 3));
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> diff = plain;
  for (int y = 0; y < h; ++y)
    for (int x = w - 1; x >= 1; --x)
      for (int ch = 0; ch < 3; ++ch) {
        size_t i = size_t((y * w + x) * 3 + ch);
        diff[i] = uint8_t(plain[i] - plain[i - 3]);
      }
  std::vector<uint8_t> expect;  // BGR rows
  for (size_t i = 0; i < plain.size(); i += 3)
    expect.insert(expect.end(), {plain[i + 2], plain[i + 1], plain[i]});
  struct Case {
    const char* name;
    int compression;
    int predictor;
    std::vector<uint8_t> data;
    bool restored;
  } cases[] = {
      {"lzw + predictor", 5, 2, testing::LzwEncode(diff), true},
      {"deflate + predictor", 8, 2, Deflate(diff), true},
      {"adobe deflate", 32946, 1, Deflate(plain), true},
      {"lzma + predictor", 34925, 2, Xz(diff), true},
      {"packbits", 32773, 1, PackBitsLiteral(plain, size_t(w * 3)), true},
      {"packbits runs across rows", 32773, 1, PackBitsLiteral(plain, plain.size()), true},
      {"predictor ignored when uncompressed", 1, 2, diff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadTiff(
        BuildTiff({Page(w, h, 2, 3, 8, c.data,
                        {Short(259, {uint64_t(c.compression)}), Short(317, {uint64_t(c.predictor)})})}));
    ASSERT_FALSE(r->Aborting);
    std::vector<uint8_t> got;
    for (int y = 0; y < h; ++y) {
      auto row = Row(r->Bitmap, y, size_t(w * 3));
      got.insert(got.end(), row.begin(), row.end());
    }
    if (c.restored)
      EXPECT_EQ(got, expect);
    else
      EXPECT_EQ(got[3], diff[5]);  // second pixel's blue straight from the differenced bytes
  }
}

TEST(TiffDecode, SgiLogLuminanceAndChromaticity) {
  // Two rows of two pixels: Y = 2^((0x3E00 + 0.5) / 256 - 64), about 0.25, then Y = 0. Each row codes each
  // byte of its pixels in turn: a literal of two high bytes, then a run of two low ones (header 128).
  const std::vector<uint8_t> gray = {2, 0x3E, 0x00, 128, 0x00};
  std::vector<uint8_t> logl;
  for (int r = 0; r < 2; ++r) logl.insert(logl.end(), gray.begin(), gray.end());
  auto l = LoadTiff(BuildTiff({Page(2, 2, 32844, 1, 16, logl, {Short(259, {34676})})}));
  ASSERT_FALSE(l->Aborting) << l->Reason;
  for (int y = 0; y < 2; ++y) EXPECT_EQ(Row(l->Bitmap, y, 6), (std::vector<uint8_t>{128, 128, 128, 0, 0, 0}));
  // With the chromaticity of the equal-energy white (u' 86, v' 194 in 1/410 steps): grey of that lightness.
  std::vector<uint8_t> luv;
  for (int r = 0; r < 2; ++r) luv.insert(luv.end(), {2, 0x3E, 0x00, 128, 0x00, 128, 86, 128, 194});
  auto c = LoadTiff(BuildTiff({Page(2, 2, 32845, 3, 16, luv, {Short(259, {34676})})}));
  ASSERT_FALSE(c->Aborting) << c->Reason;
  for (int y = 0; y < 2; ++y) {
    const std::vector<uint8_t> row = Row(c->Bitmap, y, 6);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(row[size_t(k)], 128, 1) << y << " " << k;
    EXPECT_EQ(std::vector<uint8_t>(row.begin() + 3, row.end()), (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST(TiffDecode, SixteenBitPredictorInBigEndianFile) {
  // Two 16-bit gray pixels 0x1234, 0x1300 stored as 0x1234, +0x00CC, deflated.
  std::vector<uint8_t> d = {0x12, 0x34, 0x00, 0xCC};
  auto r = LoadTiff(BuildTiff({Page(2, 1, 1, 1, 16, Deflate(d), {Short(259, {8}), Short(317, {2})})}, false),
                    [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(r->Bitmap.Pixels_ie16g(0, 0), 0x1234);
  EXPECT_EQ(r->Bitmap.Pixels_ie16g(1, 0), 0x1300);
}

TEST(TiffDecode, FloatingPointPredictorAndNormalisation) {
  // Two float pixels 0.25 and 0.75 (little-endian host), byte planes most significant first, differenced.
  float f[2] = {0.25f, 0.75f};
  uint8_t b[8];
  std::memcpy(b, f, 8);
  std::vector<uint8_t> planes;
  for (int plane = 0; plane < 4; ++plane)
    for (int i = 0; i < 2; ++i) planes.push_back(b[i * 4 + (3 - plane)]);
  std::vector<uint8_t> diff = planes;
  for (size_t i = diff.size() - 1; i >= 1; --i) diff[i] = uint8_t(planes[i] - planes[i - 1]);
  for (bool normalize : {false, true}) {
    auto r = LoadTiff(
        BuildTiff({Page(2, 1, 1, 1, 32, Deflate(diff), {Short(259, {8}), Short(317, {3}), Short(339, {3})})}),
        [&](TIOParams& p) {
          p.NativePixelFormat = true;
          p.TIFF_Normalize32fImages = normalize;
        });
    ASSERT_FALSE(r->Aborting);
    ASSERT_EQ(r->Bitmap.PixelFormat(), ie32f);
    EXPECT_FLOAT_EQ(r->Bitmap.Pixels_ie32f(0, 0), normalize ? 0.f : 0.25f);
    EXPECT_FLOAT_EQ(r->Bitmap.Pixels_ie32f(1, 0), normalize ? 1.f : 0.75f);
  }
  // Without the native format the float image arrives as 24-bit gray.
  auto r = LoadTiff(
      BuildTiff({Page(2, 1, 1, 1, 32, Deflate(diff), {Short(259, {8}), Short(317, {3}), Short(339, {3})})}),
      [](TIOParams& p) { p.TIFF_Normalize32fImages = false; });
  ASSERT_EQ(r->Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{63, 63, 63, 191, 191, 191}));
  // Half floats 1.0 and 0.5 under the same predictor, in a big-endian file: planes 3C 38 | 00 00,
  // differenced.
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "II" : "MM");
    r = LoadTiff(BuildTiff({Page(2, 1, 1, 1, 16, Deflate({0x3C, 0xFC, 0xC8, 0x00}),
                                 {Short(259, {8}), Short(317, {3}), Short(339, {3})})},
                           le));
    ASSERT_FALSE(r->Aborting);
    EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{255, 255, 255, 128, 128, 128}));
  }
}

// A w x h RGB image whose pixel (x, y) is (x, y, 7), cut into tw x tl tiles (edge tiles padded with 0xEE).
TiffPage TiledRGB(int w, int h, int tw, int tl, int bps = 8, int spp = 3) {
  TiffPage p;
  p.Width = w, p.Height = h, p.Tiled = true;
  p.Tags = {Short(258, std::vector<uint64_t>(size_t(spp), uint64_t(bps))), Short(262, {2}),
            Short(277, {uint64_t(spp)}), Short(322, {uint64_t(tw)}), Short(323, {uint64_t(tl)})};
  if (spp == 4) p.Tags.push_back(Short(338, {2}));
  const int bytes = bps / 8;
  for (int ty = 0; ty < h; ty += tl)
    for (int tx = 0; tx < w; tx += tw) {
      std::vector<uint8_t> t;
      for (int y = ty; y < ty + tl; ++y)
        for (int x = tx; x < tx + tw; ++x)
          for (int ch = 0; ch < spp; ++ch) {
            const int v = (x >= w || y >= h) ? 0xEE : ch == 0 ? x : ch == 1 ? y : ch == 2 ? 7 : 200;
            for (int k = 0; k < bytes; ++k) t.push_back(uint8_t(k == bytes - 1 ? v : 0));
          }
      p.Strips.push_back(t);
    }
  return p;
}

TEST(TiffDecode, TilesCoverTheImageAndStayInside) {
  for (int bps : {8, 16}) {
    for (int spp : {3, 4}) {
      SCOPED_TRACE("bps " + std::to_string(bps) + " spp " + std::to_string(spp));
      auto r = LoadTiff(BuildTiff({TiledRGB(5, 3, 4, 2, bps, spp)}));
      ASSERT_FALSE(r->Aborting);
      ASSERT_EQ(r->Bitmap.Width(), 5);
      ASSERT_EQ(r->Bitmap.Height(), 3);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          TRGB c = r->Bitmap.Pixels(x, y);
          // 16-bit samples go through the converter; only the 8-bit case is checked exactly.
          if (bps == 8) {
            EXPECT_EQ(c, CreateRGB(uint8_t(x), uint8_t(y), 7)) << x << "," << y;
          }
        }
    }
  }
  // One tile by index: the image is the tile.
  auto r = LoadTiff(BuildTiff({TiledRGB(5, 3, 4, 2)}), [](TIOParams& p) { p.TIFF_GetTile = 3; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Params.Width, 4);
  ASSERT_EQ(r->Bitmap.Width(), 4);
  EXPECT_EQ(r->Bitmap.Pixels(0, 0), CreateRGB(4, 2, 7));
  EXPECT_EQ(r->Bitmap.Pixels(1, 0), CreateRGB(0xEE, 0xEE, 0xEE));
  // Planar tiles: every tile of plane 0, then of plane 1, and so on; the edge tiles are cut as chunky ones.
  for (int bps : {8, 16}) {
    SCOPED_TRACE("planar bps " + std::to_string(bps));
    const int spp = 3, bytes = bps / 8;
    TiffPage planar = TiledRGB(5, 3, 4, 2, bps, spp);
    planar.Tags.push_back(Short(284, {2}));
    std::vector<std::vector<uint8_t>> planes;
    for (int j = 0; j < spp; ++j)
      for (const auto& t : planar.Strips) {
        std::vector<uint8_t> plane;
        for (size_t i = size_t(j * bytes); i < t.size(); i += size_t(spp * bytes))
          plane.insert(plane.end(), t.begin() + int64_t(i), t.begin() + int64_t(i) + bytes);
        planes.push_back(plane);
      }
    planar.Strips = planes;
    auto p = LoadTiff(BuildTiff({planar}));
    ASSERT_FALSE(p->Aborting);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        if (bps == 8) {
          EXPECT_EQ(p->Bitmap.Pixels(x, y), CreateRGB(uint8_t(x), uint8_t(y), 7)) << x << "," << y;
        }
  }
}

TEST(TiffDecode, StripLayouts) {
  // Two strips of two rows each (gray), the second without a byte count: it runs to the end of the file.
  TiffPage p = Page(3, 4, 1, 1, 8, {1, 2, 3, 4, 5, 6});
  p.Strips.push_back({7, 8, 9, 10, 11, 12});
  p.RowsPerStrip = 2;
  p.Tags.push_back(Short(259, {32773}));
  p.Strips[0] = PackBitsLiteral(p.Strips[0], 3);
  p.Strips[1] = PackBitsLiteral(p.Strips[1], 3);
  p.ByteCountOverride = {p.Strips[0].size(), 0};
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(r->Bitmap.Pixels(2, 3), CreateRGB(12, 12, 12));
  // Rows per strip beyond the height is capped.
  TiffPage tall = Page(2, 2, 1, 1, 8, {1, 2, 3, 4});
  tall.RowsPerStrip = 1000;
  r = LoadTiff(BuildTiff({tall}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(r->Bitmap.Pixels(1, 1), CreateRGB(4, 4, 4));
  // Missing strip offsets abort.
  TiffPage none = Page(2, 2, 1, 1, 8, {});
  none.Strips.clear();
  EXPECT_TRUE(LoadTiff(BuildTiff({none}))->Aborting);
}

TEST(TiffDecode, PlanarPlanesAreGathered) {
  // RGB planes of a 2 x 1 image.
  TiffPage p = Page(2, 1, 2, 3, 8, {1, 2}, {Short(284, {2})});
  p.Strips = {{1, 2}, {3, 4}, {5, 6}};
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{5, 3, 1, 6, 4, 2}));
  // CMYK with 12 planes: more planes than are held must not overflow; the first four still decode.
  TiffPage many = Page(1, 1, 5, 12, 8, {}, {Short(284, {2})});
  many.Strips.clear();
  for (int j = 0; j < 12; ++j) many.Strips.push_back({uint8_t(j * 10)});
  r = LoadTiff(BuildTiff({many}), [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.PixelFormat(), ieCMYK);
  EXPECT_EQ(Row(r->Bitmap, 0, 4), (std::vector<uint8_t>{255, 245, 235, 225}));
}

TEST(TiffDecode, TruncatedFilesFailCleanlyOrKeepRows) {
  const int w = 16, h = 16;
  std::vector<uint8_t> pix(size_t(w * h * 3));
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i * 7);
  for (int compression : {1, 5, 8, 32773}) {
    std::vector<uint8_t> data = compression == 5       ? testing::LzwEncode(pix)
                                : compression == 8     ? Deflate(pix)
                                : compression == 32773 ? PackBitsLiteral(pix, size_t(w * 3))
                                                       : pix;
    std::vector<uint8_t> file = BuildTiff({Page(w, h, 2, 3, 8, data, {Short(259, {uint64_t(compression)})})});
    for (size_t cut : {size_t(4), size_t(8), size_t(30), file.size() / 3, file.size() / 2, file.size() - 5}) {
      std::vector<uint8_t> part(file.begin(), file.begin() + int64_t(cut));
      auto r = LoadTiff(part);  // must not crash; the result may be an abort or a partial image
      (void)r;
    }
  }
}

TEST(TiffDecode, ExifThumbModeRefusesLargeImages) {
  TiffPage p = Page(2000, 1, 1, 1, 8, std::vector<uint8_t>(2000, 9));
  TMemoryStream s(BuildTiff({p}));
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  int32_t pages = 0;
  ReadTIFFStream(&bmp, s, pages, params, pr, mask, {.IgnoreAlpha = true, .IsExifThumb = true});
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(bmp.IsEmpty());
}

TEST(TiffDecode, FaxDataIsBilevelWhateverBitsPerSample) {
  // Group 4, 16 x 8, every row white: one vertical-0 code (bit 1) per row against an all-white reference.
  const std::vector<uint8_t> g4 = {0xFF, 0x00, 0x00, 0x00};
  struct Case {
    int bps, spp;
    bool decodes;
  } cases[] = {{1, 1, true}, {2, 1, true}, {4, 1, true}, {7, 1, true}, {8, 1, true}, {8, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bps) + " bits x " + ::testing::PrintToString(c.spp));
    auto r = LoadTiff(BuildTiff({Page(16, 8, 0, c.spp, c.bps, g4, {Short(259, {4})})}));
    EXPECT_EQ(r->Aborting, !c.decodes);
    if (!c.decodes) continue;
    ASSERT_EQ(r->Bitmap.PixelFormat(), ie1g);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(Row(r->Bitmap, y, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  }
}

// Samples packed most significant bit first, as one bit stream per row.
std::vector<uint8_t> PackSamples(const std::vector<uint64_t>& v, int bps) {
  std::vector<uint8_t> out((v.size() * size_t(bps) + 7) / 8, 0);
  size_t bit = 0;
  for (uint64_t x : v)
    for (int b = bps - 1; b >= 0; --b, ++bit)
      if ((x >> b) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  return out;
}
// Samples of n bytes each in the given byte order.
std::vector<uint8_t> Words(const std::vector<uint64_t>& v, int n, bool le = true) {
  std::vector<uint8_t> out;
  for (uint64_t x : v)
    for (int k = 0; k < n; ++k) out.push_back(uint8_t(x >> (8 * (le ? k : n - 1 - k))));
  return out;
}
uint64_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
uint64_t DoubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// Layouts outside the conversion table decode sample by sample: integers scaled to 8 bits, floats clamped
// to 0..1, extra samples into the mask.
TEST(TiffDecode, EveryDepthAndSampleFormat) {
  const TiffTag floats = Short(339, {3}), signedInts = Short(339, {2});
  std::vector<uint64_t> cmap16(3 * 65536, 0);
  cmap16[40000] = 0xFF00, cmap16[65536 + 40000] = 0x8000, cmap16[2 * 65536 + 40000] = 0x0100;
  const ConvCase cases[] = {
      {"grey 3 bits",
       Page(3, 1, 1, 1, 3, PackSamples({0, 7, 3}, 3)),
       false,
       false,
       ie24RGB,
       {0, 0, 0, 255, 255, 255, 109, 109, 109},
       {}},
      {"grey 12 bits white-is-zero",
       Page(2, 1, 0, 1, 12, PackSamples({0, 4095}, 12)),
       false,
       false,
       ie24RGB,
       {255, 255, 255, 0, 0, 0},
       {}},
      {"rgb 10 bits",
       Page(1, 1, 2, 3, 10, PackSamples({1023, 0, 512}, 10)),
       false,
       false,
       ie24RGB,
       {128, 0, 255},
       {}},
      {"grey 24 bits",
       Page(2, 1, 1, 1, 24, PackSamples({0xFFFFFF, 0x800000}, 24)),
       false,
       false,
       ie24RGB,
       {255, 255, 255, 128, 128, 128},
       {}},
      {"grey 32-bit integers",
       Page(2, 1, 1, 1, 32, Words({0xFFFFFFFF, 0x80000000}, 4)),
       false,
       false,
       ie24RGB,
       {255, 255, 255, 128, 128, 128},
       {}},
      {"grey 64-bit integers, big-endian",
       Page(1, 1, 1, 1, 64, Words({0xFFFFFFFFFFFFFFFF}, 8, false)),
       false,
       true,
       ie24RGB,
       {255, 255, 255},
       {}},
      {"signed 32-bit grey: zero is mid-grey",
       Page(1, 1, 1, 1, 32, Words({0}, 4), {signedInts}),
       false,
       false,
       ie24RGB,
       {128, 128, 128},
       {}},
      {"grey + alpha 4 bits",
       Page(1, 1, 1, 2, 4, {0xF5}, {Short(338, {2})}),
       false,
       false,
       ie24RGB,
       {255, 255, 255},
       {85}},
      {"half floats",
       Page(3, 1, 1, 1, 16, Words({0x3C00, 0x3800, 0xBC00}, 2), {floats}),
       false,
       false,
       ie24RGB,
       {255, 255, 255, 128, 128, 128, 0, 0, 0},
       {}},
      {"24-bit floats",
       Page(1, 1, 1, 1, 24, Words({0x3F0000}, 3), {floats}),
       false,
       false,
       ie24RGB,
       {255, 255, 255},
       {}},
      {"64-bit float rgb",
       Page(1, 1, 2, 3, 64, Words({DoubleBits(1.0), DoubleBits(0.5), DoubleBits(-2)}, 8), {floats}),
       false,
       false,
       ie24RGB,
       {0, 128, 255},
       {}},
      {"32-bit float rgb, big-endian",
       Page(1, 1, 2, 3, 32, Words({FloatBits(1), 0, 0}, 4, false), {floats}),
       false,
       true,
       ie24RGB,
       {0, 0, 255},
       {}},
      {"16-bit palette",
       Page(1, 1, 3, 1, 16, Words({40000}, 2), {TiffTag{320, 3, cmap16}}),
       false,
       false,
       ie24RGB,
       {0x01, 0x80, 0xFF},
       {}},
      {"16-bit rgba: alpha into the mask",
       Page(1, 1, 2, 4, 16, Words({0xFF00, 0, 0, 0x8000}, 2), {Short(338, {2})}),
       false,
       false,
       ie24RGB,
       {0, 0, 255},
       {128}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        LoadTiff(BuildTiff({c.page}, !c.bigEndian), [&](TIOParams& p) { p.NativePixelFormat = c.native; });
    ASSERT_FALSE(r->Aborting);
    ASSERT_EQ(r->Bitmap.PixelFormat(), c.format);
    EXPECT_EQ(Row(r->Bitmap, 0, c.row0.size()), c.row0);
    EXPECT_EQ(AlphaRow(r->Bitmap, 0, c.alpha.size()), c.alpha);
  }
}

TEST(TiffDecode, MissingPhotometricFollowsTheSampleCount) {
  TiffPage grey = Page(2, 1, 1, 1, 8, {10, 200});
  grey.Tags.erase(grey.Tags.begin() + 1);  // PhotometricInterpretation
  auto r = LoadTiff(BuildTiff({grey}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{10, 10, 10, 200, 200, 200}));
  TiffPage rgb = Page(1, 1, 2, 3, 8, {1, 2, 3});
  rgb.Tags.erase(rgb.Tags.begin() + 1);
  r = LoadTiff(BuildTiff({rgb}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{3, 2, 1}));
}

TEST(TiffDecode, FillOrderTwoAtEveryDepth) {
  // 16-bit grey 0x8001 stored little-endian, each byte bit-reversed; plain and deflated.
  const std::vector<uint8_t> reversed = {0x80, 0x01};
  for (int compression : {1, 8}) {
    SCOPED_TRACE(compression);
    std::vector<uint8_t> data = reversed;
    if (compression == 8) {
      data = Deflate(std::vector<uint8_t>{0x01, 0x80});
      for (uint8_t& b : data) b = kTIFFBitReverse[b];
    }
    auto r = LoadTiff(
        BuildTiff({Page(1, 1, 1, 1, 16, data, {Short(259, {uint64_t(compression)}), Short(266, {2})})}),
        [](TIOParams& p) { p.NativePixelFormat = true; });
    ASSERT_FALSE(r->Aborting);
    ASSERT_EQ(r->Bitmap.PixelFormat(), ie16g);
    uint16_t v;
    std::memcpy(&v, r->Bitmap.Scanline(0), 2);
    EXPECT_EQ(v, 0x8001);
  }
}

TEST(TiffDecode, HorizontalDifferencingOnWideSamples) {
  // Two RGBA pixels per depth; the second stored as the difference from the first.
  struct Case {
    int bps;
    bool le;
  } cases[] = {{16, true}, {16, false}, {32, true}, {32, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + (c.le ? " II" : " MM"));
    const int n = c.bps / 8;
    const uint64_t top = c.bps == 16 ? 0xFFFF : 0xFFFFFFFF, half = (top + 1) / 2;
    // Pixel 1 = (top, 0, half, top), pixel 2 = (0, top, half, half): differences wrap around.
    const std::vector<uint64_t> diff = {top, 0, half, top, 1, top, 0, (half - top) & top};
    auto r = LoadTiff(BuildTiff({Page(2, 1, 2, 4, c.bps, Deflate(Words(diff, n, c.le)),
                                      {Short(259, {8}), Short(317, {2}), Short(338, {2})})},
                                c.le));
    ASSERT_FALSE(r->Aborting);
    EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{128, 0, 255, 128, 255, 0}));
    EXPECT_EQ(AlphaRow(r->Bitmap, 0, 2), (std::vector<uint8_t>{255, 128}));
  }
}

TEST(TiffDecode, SubsampledYCbCr) {
  // 4 x 2 pixels in 2 x 2 blocks: four lumas, then Cb and Cr. Grey chroma gives grey pixels of the luma.
  const std::vector<uint8_t> data = {10, 20, 30, 40, 128, 128, 50, 60, 70, 80, 128, 128};
  auto r = LoadTiff(BuildTiff({Page(4, 2, 6, 3, 8, data, {Short(530, {2, 2})})}));
  ASSERT_FALSE(r->Aborting);
  auto grey = [](std::vector<uint8_t> v) {
    std::vector<uint8_t> out;
    for (uint8_t x : v) out.insert(out.end(), {x, x, x});
    return out;
  };
  EXPECT_EQ(Row(r->Bitmap, 0, 12), grey({10, 20, 50, 60}));
  EXPECT_EQ(Row(r->Bitmap, 1, 12), grey({30, 40, 70, 80}));
  // 4 x 1 sampling over an image whose width is not a multiple of 4.
  r = LoadTiff(BuildTiff({Page(3, 1, 6, 3, 8, {1, 2, 3, 4, 128, 128}, {Short(530, {4, 1})})}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 9), grey({1, 2, 3}));
}

TEST(TiffDecode, PlanarWideLayouts) {
  // CMYK 16-bit and RGBA 16-bit, one plane per sample.
  TiffPage cmyk = Page(1, 1, 5, 4, 16, {}, {Short(284, {2})});
  cmyk.Strips = {Words({0xFFFF}, 2), Words({0}, 2), Words({0x8000}, 2), Words({0}, 2)};
  auto r = LoadTiff(BuildTiff({cmyk}), [](TIOParams& p) { p.NativePixelFormat = true; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.PixelFormat(), ieCMYK);
  EXPECT_EQ(Row(r->Bitmap, 0, 4), (std::vector<uint8_t>{0, 255, 127, 255}));
  TiffPage rgba = Page(1, 1, 2, 4, 16, {}, {Short(284, {2}), Short(338, {2})});
  rgba.Strips = {Words({0xFF00}, 2), Words({0}, 2), Words({0x1000}, 2), Words({0x4000}, 2)};
  r = LoadTiff(BuildTiff({rgba}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{0x10, 0, 0xFF}));
  EXPECT_EQ(AlphaRow(r->Bitmap, 0, 1), (std::vector<uint8_t>{0x40}));
  // Planar 4-bit RGB goes sample by sample.
  TiffPage rgb4 = Page(2, 1, 2, 3, 4, {}, {Short(284, {2})});
  rgb4.Strips = {{0xF0}, {0x0F}, {0xFF}};
  r = LoadTiff(BuildTiff({rgb4}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 6), (std::vector<uint8_t>{255, 0, 255, 255, 255, 0}));
}

TEST(TiffDecode, AssociatedAlphaIsDividedBackInEveryLayout) {
  // Straight (255, 128, 0) at alpha one half, stored premultiplied: (128, 64, 0) a 128, or in 16 bits
  // (0x8000, 0x4000, 0) a 0x8000. Shown as (255, 127, 0), whatever the layout.
  const std::vector<uint8_t> r16{0, 0x80}, g16{0, 0x40}, b16{0, 0}, a16{0, 0x80};
  const TiffTag associated = Short(338, {1}), planar = Short(284, {2});
  TiffPage planar16 = Page(1, 1, 2, 4, 16, {}, {planar, associated});
  planar16.Strips = {r16, g16, b16, a16};
  TiffPage planar8 = Page(1, 1, 2, 4, 8, {}, {planar, associated});
  planar8.Strips = {{128}, {64}, {0}, {128}};
  TiffPage tiled16 = TiledRGB(1, 1, 16, 16, 16, 4);
  tiled16.Tags.back() = associated;
  for (auto& t : tiled16.Strips)
    for (size_t i = 0; i + 8 <= t.size(); i += 8) {
      const uint8_t px[8] = {0, 0x80, 0, 0x40, 0, 0, 0, 0x80};
      std::memcpy(t.data() + i, px, 8);
    }
  TiffPage big16 = Page(1, 1, 2, 4, 16, {0x80, 0, 0x40, 0, 0, 0, 0x80, 0}, {associated});
  const struct {
    const char* name;
    TiffPage page;
    bool littleEndian;
  } cases[] = {
      {"16-bit contiguous", Page(1, 1, 2, 4, 16, {0, 0x80, 0, 0x40, 0, 0, 0, 0x80}, {associated}), true},
      {"16-bit contiguous big-endian", big16, false},
      {"16-bit planar", planar16, true},
      {"8-bit planar", planar8, true},
      {"16-bit tiled", tiled16, true},
      {"8-bit five samples", Page(1, 1, 2, 5, 8, {128, 64, 0, 128, 9}, {Short(338, {1, 0})}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadTiff(BuildTiff({c.page}, c.littleEndian));
    ASSERT_FALSE(r->Aborting) << r->Reason;
    EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{0, 127, 255}));
    EXPECT_EQ(AlphaRow(r->Bitmap, 0, 1), (std::vector<uint8_t>{128}));
  }
  // At a low alpha the division must come before the reduction to 8 bits: (0x0180, 0x02FF, 0x0040) at
  // alpha 0x0300 is straight (127, 255, 21); reduced first it would be (85, 170, 0).
  TiffPage lowPlanar = Page(1, 1, 2, 4, 16, {}, {planar, associated});
  lowPlanar.Strips = {{0x80, 0x01}, {0xFF, 0x02}, {0x40, 0}, {0, 0x03}};
  for (const TiffPage& page :
       {Page(1, 1, 2, 4, 16, {0x80, 0x01, 0xFF, 0x02, 0x40, 0, 0, 0x03}, {associated}), lowPlanar}) {
    auto r = LoadTiff(BuildTiff({page}));
    ASSERT_FALSE(r->Aborting) << r->Reason;
    EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{21, 255, 127}));
    EXPECT_EQ(AlphaRow(r->Bitmap, 0, 1), (std::vector<uint8_t>{3}));
  }
  // Grey with associated alpha, and unassociated alpha, which keeps its colour.
  auto r = LoadTiff(BuildTiff({Page(1, 1, 1, 2, 8, {64, 128}, {associated})}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{127, 127, 127}));
  r = LoadTiff(BuildTiff({Page(1, 1, 2, 4, 16, {0, 0x80, 0, 0x40, 0, 0, 0, 0x80}, {Short(338, {2})})}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{0, 64, 128}));
}

TEST(TiffDecode, OnlyTheBitsPerSampleOfStoredSamplesCount) {
  const struct {
    const char* name;
    std::vector<uint64_t> bps;
    bool decodes;
  } cases[] = {
      {"one value more than the samples", {8, 8, 8, 1}, true},
      {"one value for all samples", {8}, true},
      {"stored samples of different sizes", {8, 16, 8}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffPage p = Page(1, 1, 2, 3, 8, {1, 2, 3});
    p.Tags[0] = Short(258, c.bps);
    auto r = LoadTiff(BuildTiff({p}));
    EXPECT_EQ(!r->Aborting, c.decodes) << r->Reason;
    if (c.decodes) {
      EXPECT_EQ(Row(r->Bitmap, 0, 3), (std::vector<uint8_t>{3, 2, 1}));
    }
  }
}

// A lossless WebP file of w x h pixels of 3 or 4 samples.
std::vector<uint8_t> WebP(const std::vector<uint8_t>& px, int w, int h, int spp) {
  uint8_t* out = nullptr;
  const size_t n = spp == 4 ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out)
                            : WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &out);
  std::vector<uint8_t> v(out, out + n);
  WebPFree(out);
  return v;
}

TEST(TiffDecode, WebPStripsAndTiles) {
  // Pixel (x, y) is (10x, 20y, 100), alpha 50 + y where there is alpha.
  auto pixels = [](int w, int h, int y0, int spp) {
    std::vector<uint8_t> v;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = 0; x < w; ++x) {
        v.insert(v.end(), {uint8_t(10 * x), uint8_t(20 * y), 100});
        if (spp == 4) v.push_back(uint8_t(50 + y));
      }
    return v;
  };
  const TiffTag webp = Short(259, {50001});
  TiffPage strips = Page(4, 4, 2, 3, 8, {}, {webp});
  strips.RowsPerStrip = 2;
  strips.Strips = {WebP(pixels(4, 2, 0, 3), 4, 2, 3), WebP(pixels(4, 2, 2, 3), 4, 2, 3)};
  TiffPage tiled = Page(10, 5, 2, 4, 8, {}, {webp, Short(322, {16}), Short(323, {16}), Short(338, {2})});
  tiled.Tiled = true;
  tiled.Strips = {WebP(pixels(16, 16, 0, 4), 16, 16, 4)};
  for (const TiffPage* p : {&strips, &tiled}) {
    auto r = LoadTiff(BuildTiff({*p}));
    ASSERT_FALSE(r->Aborting) << r->Reason;
    ASSERT_EQ(r->Bitmap.Width(), p->Width);
    for (int y = 0; y < p->Height; ++y)
      for (int x = 0; x < p->Width; ++x)
        ASSERT_EQ(r->Bitmap.Pixels(x, y), CreateRGB(uint8_t(10 * x), uint8_t(20 * y), 100)) << x << "," << y;
    if (p == &tiled) {
      EXPECT_EQ(AlphaRow(r->Bitmap, 4, 10), std::vector<uint8_t>(10, 54));
    }
  }
  // A damaged strip, and a strip whose picture is larger than the strip: failures with a reason.
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0}, WebP(pixels(4, 3, 2, 3), 4, 3, 3)}) {
    strips.Strips[1] = bad;
    auto r = LoadTiff(BuildTiff({strips}));
    EXPECT_TRUE(r->Aborting);
    EXPECT_FALSE(r->Reason.empty());
  }
}

TEST(TiffDecode, ShortStripsEndInWhite) {
  // Two strips of two rows; the second one's data ends after one row. The missing row is the photometric's
  // white in every pixel format, not black.
  const struct {
    const char* name;
    int pi, spp, bps;
    bool native;
    std::vector<uint8_t> row;    // one stored row of 4 pixels
    std::vector<uint8_t> white;  // the leading bytes of a white bitmap row
  } cases[] = {
      {"grey", 1, 1, 8, true, {1, 2, 3, 4}, {255, 255, 255, 255}},
      {"white-is-zero grey", 0, 1, 8, false, {1, 2, 3, 4}, std::vector<uint8_t>(12, 255)},
      {"rgb", 2, 3, 8, false, std::vector<uint8_t>(12, 9), std::vector<uint8_t>(12, 255)},
      {"grey 16-bit", 1, 1, 16, true, std::vector<uint8_t>(8, 9), std::vector<uint8_t>(8, 255)},
      {"bilevel", 1, 1, 1, false, {0x50}, {0xF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> strip0 = c.row;
    strip0.insert(strip0.end(), c.row.begin(), c.row.end());
    for (const int compression : {8, 32773}) {
      SCOPED_TRACE(compression);
      TiffPage p = Page(4, 4, c.pi, c.spp, c.bps, {}, {Short(259, {uint64_t(compression)})});
      p.RowsPerStrip = 2;
      auto encode = [&](const std::vector<uint8_t>& d) {
        if (compression == 8) return Deflate(d);
        std::vector<uint8_t> v{uint8_t(d.size() - 1)};  // one literal run
        v.insert(v.end(), d.begin(), d.end());
        return v;
      };
      p.Strips = {encode(strip0), encode(c.row)};
      auto r = LoadTiff(BuildTiff({p}), [&](TIOParams& q) { q.NativePixelFormat = c.native; });
      ASSERT_FALSE(r->Aborting) << r->Reason;
      // Bits past the fourth bilevel pixel are padding.
      auto pixels = [&](int y) {
        std::vector<uint8_t> v = Row(r->Bitmap, y, c.white.size());
        if (c.bps == 1) v[0] &= 0xF0;
        return v;
      };
      EXPECT_NE(pixels(2), c.white);  // the row the data holds
      EXPECT_EQ(pixels(3), c.white);
      // The load succeeds, but says what it overlooked.
      EXPECT_EQ(r->Params.LoadWarningCount, 1);
      ASSERT_EQ(r->Params.LoadWarnings.size(), 1u);
      EXPECT_NE(r->Params.LoadWarnings[0].find("early"), std::string::npos) << r->Params.LoadWarnings[0];
    }
  }
}

TEST(TiffDecode, YCbCrCodesFollowReferenceBlackWhite) {
  // Studio range: luma 16 is black and 235 white, chroma zero at 128. Full range (the default, and the
  // 0-255-everywhere some writers store) keeps the codes.
  const TiffTag studio{532, 5, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1}};
  const TiffTag flat{532, 5, {0, 1, 255, 1, 0, 1, 255, 1, 0, 1, 255, 1}};
  const TiffTag oneByOne = Short(530, {1, 1});
  const struct {
    const char* name;
    std::vector<TiffTag> tags;
    std::vector<uint8_t> grey;  // the bitmap's grey for luma 16, 235 and 126 at chroma zero
  } cases[] = {
      {"studio range", {oneByOne, studio}, {0, 255, 127}},
      {"default", {oneByOne}, {16, 235, 126}},
      {"0-255 for every component", {oneByOne, flat}, {16, 235, 126}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadTiff(BuildTiff({Page(3, 1, 6, 3, 8, {16, 128, 128, 235, 128, 128, 126, 128, 128}, c.tags)}));
    ASSERT_FALSE(r->Aborting) << r->Reason;
    for (int x = 0; x < 3; ++x) {
      const TRGB px = r->Bitmap.Pixels(x, 0);
      EXPECT_NEAR(px.r, c.grey[size_t(x)], 1) << x;
      EXPECT_NEAR(px.b, c.grey[size_t(x)], 1) << x;
    }
  }
}

TEST(TiffDecode, UndecodableImagesFailWithAReason) {
  struct Case {
    const char* name;
    TiffPage page;
  } cases[] = {
      {"unknown compression", Page(1, 1, 1, 1, 8, {1}, {Short(259, {34676})})},
      {"16-bit Lab", Page(1, 1, 8, 3, 16, Words({1, 2, 3}, 2))},
      {"transparency mask photometric", Page(8, 1, 4, 1, 8, std::vector<uint8_t>(8, 1))},
      {"planar configuration 3", Page(1, 1, 1, 1, 8, {1}, {Short(284, {3})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    TIEBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec pr;
    pr.Aborting = &aborting;
    pr.Reason = &reason;
    const std::vector<uint8_t> file = BuildTiff({c.page});
    TMemoryStream s(file);
    TIELoadContext ctx{s, bmp, params, pr, {}};
    LoadBodyTIFF(ctx);
    EXPECT_TRUE(aborting);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(TiffDecode, ThePixelLimitIsTheLoads) {
  // The same files under two limits in one process, neither of them the global setting.
  const auto strips = BuildTiff({Page(64, 64, 1, 1, 8, std::vector<uint8_t>(64 * 64, 7))});
  const auto tiles = BuildTiff({TiledRGB(16, 16, 64, 64)});
  for (const auto* file : {&strips, &tiles}) {
    auto over = LoadTiff(*file, {}, {.MaxImagePixels = 64 * 64 - 1});
    EXPECT_TRUE(over->Aborting);
    EXPECT_FALSE(over->Reason.empty());
    auto fits = LoadTiff(*file, {}, {.MaxImagePixels = 64 * 64});
    EXPECT_FALSE(fits->Aborting) << fits->Reason;
  }
}

TEST(TiffDecode, ClaimsBeyondTheDataAreNotAllocated) {
  // 32768 x 32768 grey whose strips hold a few bytes: no compression can make a row of them.
  struct Case {
    const char* name;
    int compression;
    std::vector<uint8_t> data;
  } cases[] = {
      {"uncompressed", 1, std::vector<uint8_t>(64, 1)},
      {"packbits", 32773, std::vector<uint8_t>(64, 0x81)},
      {"deflate", 8, Deflate(std::vector<uint8_t>(4000, 0))},
      {"ten rows of data", 1, std::vector<uint8_t>(size_t(32768) * 10, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffPage p = Page(32768, 32768, 1, 1, 8, c.data, {Short(259, {uint64_t(c.compression)})});
    if (c.compression == 1) p.ByteCountOverride = {uint64_t(1) << 30};
    auto r = LoadTiff(BuildTiff({p}), {}, {.MaxImagePixels = int64_t(1) << 30});
    EXPECT_TRUE(r->Aborting);
    EXPECT_TRUE(r->Bitmap.IsEmpty());
  }
  // A real file cut short still shows the rows it holds.
  TiffPage cut = Page(4, 4, 1, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  cut.ByteCountOverride = {16};
  auto r = LoadTiff(BuildTiff({cut}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(Row(r->Bitmap, 1, 3), (std::vector<uint8_t>{5, 5, 5}));
}

}  // namespace
}  // namespace lightbox
