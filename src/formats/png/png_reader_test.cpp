#include "formats/png/png_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "formats/png/png_metadata.h"
#include "formats/png/png_test_util.h"
#include "streams/endian.h"

namespace lightbox {
namespace {

using pngtest::MakePng;
using pngtest::PngFixture;

struct Decoded {
  bool aborting = false;
  TIEBitmap bmp;
  TIOParams params;
  std::vector<int32_t> progress;
  std::string reason;
};

void Decode(const std::vector<uint8_t>& file, Decoded& d, bool native = false, bool paramsOnly = false,
            const TIELoadLimits* limits = nullptr) {
  TMemoryStream s(file);
  d.params.NativePixelFormat = native;
  TProgressRec rec;
  rec.Limits = limits;
  rec.Aborting = &d.aborting;
  rec.Reason = &d.reason;
  rec.OnProgress = [&](void*, int32_t per) { d.progress.push_back(per); };
  DecodePngStream(s, paramsOnly ? nullptr : &d.bmp, d.params, rec, paramsOnly);
}

std::vector<uint8_t> Seq(size_t n, int mul = 37, int add = 11) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * size_t(mul) + size_t(add));
  return v;
}

TEST(PngReader, OutputFormatByColourTypeDepthAndNativeRequest) {
  struct Case {
    const char* name;
    int colorType, bitDepth;
    bool native;
    TIEPixelFormat expected;
    int bps, spp;
  } cases[] = {
      {"gray8", PNG_COLOR_TYPE_GRAY, 8, false, ie24RGB, 8, 1},
      {"gray8 native", PNG_COLOR_TYPE_GRAY, 8, true, ie8g, 8, 1},
      {"gray16 native", PNG_COLOR_TYPE_GRAY, 16, true, ie16g, 16, 1},
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false, ie1g, 1, 1},
      {"gray4", PNG_COLOR_TYPE_GRAY, 4, true, ie24RGB, 4, 1},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, ie24RGB, 16, 3},
      {"pal8 native", PNG_COLOR_TYPE_PALETTE, 8, true, ie8p, 8, 1},
      {"pal4 native", PNG_COLOR_TYPE_PALETTE, 4, true, ie24RGB, 8, 1},
      {"pal1", PNG_COLOR_TYPE_PALETTE, 1, false, ie24RGB, 8, 1},
      {"rgba", PNG_COLOR_TYPE_RGBA, 8, false, ie24RGB, 8, 4},
      {"gray alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, true, ie24RGB, 8, 2},
  };
  for (const auto& c : cases) {
    PngFixture s;
    s.width = 5;
    s.height = 3;
    s.colorType = c.colorType;
    s.bitDepth = c.bitDepth;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE)
      for (int i = 0; i < (1 << c.bitDepth); ++i)
        s.palette.push_back({uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
    s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
    if (c.colorType == PNG_COLOR_TYPE_PALETTE && c.bitDepth == 8)
      for (auto& p : s.pixels) p = uint8_t(p % s.palette.size());
    Decoded d;
    Decode(MakePng(s), d, c.native);
    EXPECT_FALSE(d.aborting) << c.name;
    EXPECT_EQ(d.bmp.PixelFormat(), c.expected) << c.name;
    EXPECT_EQ(d.params.BitsPerSample, c.bps) << c.name;
    EXPECT_EQ(d.params.SamplesPerPixel, c.spp) << c.name;
    EXPECT_EQ(d.bmp.Width(), 5) << c.name;
    EXPECT_EQ(d.params.ImageCount(), 1) << c.name;
    EXPECT_EQ(d.bmp.HasAlphaChannel(),
              c.colorType == PNG_COLOR_TYPE_RGBA || c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        << c.name;
  }
}

TEST(PngReader, PixelValuesLandInTheRightBytes) {
  // RGB 8: blue, green, red order.
  PngFixture s;
  s.width = 2;
  s.height = 1;
  s.pixels = {10, 20, 30, 40, 50, 60};
  Decoded d;
  Decode(MakePng(s), d);
  const uint8_t* r = d.bmp.Scanline(0);
  EXPECT_EQ((std::vector<uint8_t>(r, r + 6)), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));

  // 16-bit gray, native: little-endian samples.
  PngFixture g;
  g.width = 2;
  g.height = 1;
  g.colorType = PNG_COLOR_TYPE_GRAY;
  g.bitDepth = 16;
  g.pixels = {0x12, 0x34, 0xAB, 0xCD};
  Decoded dg;
  Decode(MakePng(g), dg, true);
  EXPECT_EQ(dg.bmp.Pixels_ie16g(0, 0), 0x1234);
  EXPECT_EQ(dg.bmp.Pixels_ie16g(1, 0), 0xABCD);

  // 16-bit RGB: the high bytes.
  PngFixture c;
  c.width = 1;
  c.height = 1;
  c.bitDepth = 16;
  c.pixels = {0xA0, 0x01, 0xB0, 0x02, 0xC0, 0x03};
  Decoded dc;
  Decode(MakePng(c), dc);
  EXPECT_EQ(dc.bmp.Pixels_ie24RGB(0, 0), CreateRGB(0xA0, 0xB0, 0xC0));

  // 1-bit palette: colour map entries 0 and 1.
  PngFixture p;
  p.width = 9;
  p.height = 1;
  p.colorType = PNG_COLOR_TYPE_PALETTE;
  p.bitDepth = 1;
  p.palette = {{200, 0, 0}, {0, 0, 200}};
  p.pixels = {0b10000000, 0b10000000};
  Decoded dp;
  Decode(MakePng(p), dp);
  EXPECT_EQ(dp.bmp.Pixels_ie24RGB(0, 0), CreateRGB(0, 0, 200));
  EXPECT_EQ(dp.bmp.Pixels_ie24RGB(1, 0), CreateRGB(200, 0, 0));
  EXPECT_EQ(dp.bmp.Pixels_ie24RGB(8, 0), CreateRGB(0, 0, 200));
}

TEST(PngReader, TransparencyBecomesTheAlphaChannel) {
  // Native 8-bit palette with tRNS: alpha from the table, 255 beyond it.
  PngFixture p;
  p.width = 3;
  p.height = 1;
  p.colorType = PNG_COLOR_TYPE_PALETTE;
  p.palette = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  p.trns = {0, 128};
  p.pixels = {0, 1, 2};
  Decoded d;
  Decode(MakePng(p), d, true);
  ASSERT_EQ(d.bmp.PixelFormat(), ie8p);
  ASSERT_NE(d.bmp.AlphaChannelOpt(), nullptr);
  const uint8_t* a = d.bmp.AlphaChannelOpt()->Scanline(0);
  EXPECT_EQ((std::vector<uint8_t>(a, a + 3)), (std::vector<uint8_t>{0, 128, 255}));
  EXPECT_EQ(d.bmp.Palette(2), CreateRGB(3, 3, 3));

  // RGB with a tRNS colour: matching pixels get alpha 0.
  PngFixture c;
  c.width = 2;
  c.height = 1;
  c.pixels = {9, 8, 7, 1, 2, 3};
  c.trnsColor = true;
  c.trnsValue.red = 9;
  c.trnsValue.green = 8;
  c.trnsValue.blue = 7;
  Decoded dc;
  Decode(MakePng(c), dc);
  ASSERT_NE(dc.bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(dc.bmp.AlphaChannelOpt()->Scanline(0)[0], 0);
  EXPECT_EQ(dc.bmp.AlphaChannelOpt()->Scanline(0)[1], 255);

  // A 1-bit palette takes its table too, interlaced or not; without a table it stays opaque.
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace);
    PngFixture b;
    b.width = 10;
    b.height = 2;
    b.bitDepth = 1;
    b.interlace = interlace;
    b.colorType = PNG_COLOR_TYPE_PALETTE;
    b.palette = {{10, 20, 30}, {40, 50, 60}};
    b.trns = {7};
    b.pixels = {0xA0, 0x00, 0x5F, 0xC0};  // row 0: 1 0 1 0 0...; row 1: 0 1 0 1 1 1 1 1 1 1
    Decoded db;
    Decode(MakePng(b), db);
    ASSERT_FALSE(db.aborting);
    ASSERT_EQ(db.bmp.PixelFormat(), ie24RGB);
    ASSERT_NE(db.bmp.AlphaChannelOpt(), nullptr);
    const uint8_t* a0 = db.bmp.AlphaChannelOpt()->Scanline(0);
    const uint8_t* a1 = db.bmp.AlphaChannelOpt()->Scanline(1);
    EXPECT_EQ((std::vector<uint8_t>(a0, a0 + 4)), (std::vector<uint8_t>{255, 7, 255, 7}));
    EXPECT_EQ((std::vector<uint8_t>(a1, a1 + 4)), (std::vector<uint8_t>{7, 255, 7, 255}));
    EXPECT_EQ(db.bmp.Pixels(0, 0), CreateRGB(40, 50, 60));
    b.trns.clear();
    Decoded opaque;
    Decode(MakePng(b), opaque);
    EXPECT_EQ(opaque.bmp.AlphaChannelOpt(), nullptr);
  }
}

TEST(PngReader, InterlacedMatchesItsNonInterlacedTwinAndProgressEndsAt100) {
  for (int ct : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA}) {
    PngFixture s;
    s.width = 13;
    s.height = 11;
    s.colorType = ct;
    s.pixels = Seq(pngtest::RowBytes(s) * 11, 101, 7);
    Decoded flat, inter;
    Decode(MakePng(s), flat);
    s.interlace = true;
    Decode(MakePng(s), inter);
    ASSERT_FALSE(inter.aborting);
    EXPECT_TRUE(inter.params.PNG_Interlaced);
    for (int y = 0; y < 11; ++y) {
      ASSERT_EQ(0, std::memcmp(flat.bmp.Scanline(y), inter.bmp.Scanline(y), 13 * 3)) << y;
      if (ct == PNG_COLOR_TYPE_RGBA) {
        ASSERT_EQ(0, std::memcmp(flat.bmp.AlphaChannelOpt()->Scanline(y),
                                 inter.bmp.AlphaChannelOpt()->Scanline(y), 13));
      }
    }
    ASSERT_FALSE(inter.progress.empty());
    EXPECT_EQ(inter.progress.back(), 100);
    // 100 is reached only in the last pass.
    EXPECT_EQ(std::count(inter.progress.begin(), inter.progress.end(), 100), 1);
  }
}

TEST(PngReader, ParametersFromChunks) {
  PngFixture s;
  s.physX = s.physY = 2835;
  s.text = {{"Title", "Lighthouse"}};
  s.afterIDAT.push_back({"tEXt", {'A', 'u', 't', 'h', 'o', 'r', 0, 'M', 'e'}});
  s.bkgd = true;
  s.bkgdValue.red = 200;
  s.bkgdValue.green = 100;
  s.bkgdValue.blue = 50;
  s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
  Decoded d;
  Decode(MakePng(s), d);
  EXPECT_EQ(d.params.DpiX(), 72);
  EXPECT_EQ(d.params.DpiY(), 72);
  // Text after the image data is read like text before it.
  EXPECT_EQ(d.params.PNG_TextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(d.params.PNG_TextValues, (std::vector<std::string>{"Lighthouse", "Me"}));
  EXPECT_EQ(d.params.PNG_Chunks, (std::vector<std::string>{"Title=Lighthouse", "Author=Me"}));
  EXPECT_EQ(d.params.PNG_Background, CreateRGB(200, 100, 50));
  Decoded none;
  PngFixture plain;
  plain.pixels = Seq(pngtest::RowBytes(plain) * size_t(plain.height));
  Decode(MakePng(plain), none);
  EXPECT_EQ(none.params.DpiX(), 300);
}

TEST(PngReader, LatinOneTextBecomesUtf8) {
  auto chunk = [](std::string keyword, std::string rest) {
    std::string d = keyword + std::string(1, '\0') + rest;
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  std::string packed(64, '\0');
  uLongf n = uLongf(packed.size());
  ASSERT_EQ(
      compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>("\xE9t\xE9"), 3),
      Z_OK);
  PngFixture s;
  s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
  s.beforeIDAT.push_back({"tEXt", chunk("Copyright", "\xA9 1996")});
  s.beforeIDAT.push_back({"zTXt", chunk("Caf\xE9", std::string(1, '\0') + packed.substr(0, n))});
  s.beforeIDAT.push_back(
      {"iTXt", chunk("Title", std::string(4, '\0') + "\xC3\xA9t\xC3\xA9")});  // UTF-8 already
  Decoded d;
  Decode(MakePng(s), d);
  EXPECT_EQ(d.params.PNG_TextKeys, (std::vector<std::string>{"Copyright", "Caf\xC3\xA9", "Title"}));
  EXPECT_EQ(d.params.PNG_TextValues,
            (std::vector<std::string>{"\xC2\xA9 1996", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}));
}

TEST(PngReader, XmpAndProfileFromThePrePass) {
  PngFixture s;
  s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
  std::string xmp = "XML:com.adobe.xmp";
  std::vector<uint8_t> itxt(xmp.begin(), xmp.end());
  for (uint8_t b : {0, 0, 0, 0, 0}) itxt.push_back(b);  // keyword end, flag, method, language, translated
  for (char c : std::string("<x:xmpmeta/>")) itxt.push_back(uint8_t(c));
  s.beforeIDAT.push_back({"iTXt", itxt});
  Decoded d;
  Decode(MakePng(s), d);
  EXPECT_EQ(d.params.XMP_Info, "<x:xmpmeta/>");
}

// A little-endian TIFF structure with one IFD holding Make = "Lightcam".
std::vector<uint8_t> ExifTiff() {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0,  0, 0, 1, 0, 0x0F, 0x01, 2,
                            0,   9,   0,  0, 0, 26, 0, 0, 0, 0, 0,    0,    0};
  for (char c : std::string("Lightcam")) t.push_back(uint8_t(c));
  t.push_back(0);
  return t;
}

TEST(PngReader, ExifFromEXifChunkAndRawProfile) {
  PngFixture s;
  s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
  s.beforeIDAT.push_back({"eXIf", ExifTiff()});
  Decoded d;
  Decode(MakePng(s), d);
  EXPECT_EQ(d.params.EXIF_Make, "Lightcam");

  // The same block as hex text in a compressed "Raw profile type exif" chunk.
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  for (uint8_t b : ExifTiff()) block.push_back(b);
  std::string text = "\nexif\n" + std::to_string(block.size()) + "\n";
  static const char* kHex = "0123456789abcdef";
  for (uint8_t b : block) text += {kHex[b >> 4], kHex[b & 15]};
  text += "\n";
  std::vector<uint8_t> packed(compressBound(uLong(text.size())));
  uLongf n = uLongf(packed.size());
  ASSERT_EQ(compress(packed.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())),
            Z_OK);
  std::string key = "Raw profile type exif";
  std::vector<uint8_t> ztxt(key.begin(), key.end());
  ztxt.push_back(0);
  ztxt.push_back(0);  // compression method
  ztxt.insert(ztxt.end(), packed.begin(), packed.begin() + long(n));
  PngFixture z;
  z.pixels = s.pixels;
  z.afterIDAT.push_back({"zTXt", ztxt});
  Decoded dz;
  Decode(MakePng(z), dz);
  EXPECT_EQ(dz.params.EXIF_Make, "Lightcam");
}

// A little-endian EXIF block whose first directory holds XResolution and YResolution = dpi / 1.
std::vector<uint8_t> ExifResolution(uint8_t dpi) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
  for (uint8_t tag : {0x1A, 0x1B})  // 282, 283: RATIONAL, one value, at 38
    for (uint8_t b : {tag, uint8_t(1), uint8_t(5), uint8_t(0), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0),
                      uint8_t(38), uint8_t(0), uint8_t(0), uint8_t(0)})
      t.push_back(b);
  for (int b : {0, 0, 0, 0, int(dpi), 0, 0, 0, 1, 0, 0, 0}) t.push_back(uint8_t(b));
  return t;
}

TEST(PngReader, ResolutionFromExifWhenThereIsNoPhys) {
  struct Case {
    int phys;  // pixels per metre, 0: no pHYs
    uint8_t exif;
    int dpi;
    double exifRes;
  } cases[] = {
      {0, 72, 72, 72},       // once the default 300, in the EXIF group too
      {2835, 150, 72, 150},  // pHYs decides; the EXIF value stays the file's
      {0, 0, 300, 300},      // an EXIF block without a resolution leaves the default
  };
  for (const Case& c : cases) {
    PngFixture s;
    s.pixels = Seq(pngtest::RowBytes(s) * size_t(s.height));
    s.physX = s.physY = c.phys;
    s.beforeIDAT.push_back({"eXIf", c.exif ? ExifResolution(c.exif) : ExifTiff()});
    for (bool paramsOnly : {false, true}) {
      Decoded d;
      Decode(MakePng(s), d, false, paramsOnly);
      EXPECT_EQ(d.params.DpiX(), c.dpi) << c.phys << " " << int(c.exif);
      EXPECT_EQ(d.params.DpiY(), c.dpi);
      EXPECT_DOUBLE_EQ(d.params.EXIF_XResolution(), c.exifRes);
      EXPECT_DOUBLE_EQ(d.params.EXIF_YResolution(), c.exifRes);
    }
  }
}

TEST(PngReader, RawProfileText) {
  auto ok = DecodeRawProfileText("\nexif\n      6\n45786966\n0000\n", "exif");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 0}));
  EXPECT_FALSE(DecodeRawProfileText("\nxmp\n 3\n414243\n", "exif"));
  EXPECT_FALSE(DecodeRawProfileText("", "exif"));
}

TEST(PngReader, DamagedFilesFailCleanlyAndKeepDecodedRows) {
  PngFixture s;
  s.width = 64;
  s.height = 64;
  s.pixels = Seq(pngtest::RowBytes(s) * 64, 13, 5);
  std::vector<uint8_t> good = MakePng(s);
  Decoded full;
  Decode(good, full);
  ASSERT_FALSE(full.aborting);
  for (size_t cut : {size_t(0), size_t(7), size_t(30), good.size() / 2, good.size() - 20}) {
    std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
    Decoded d;
    Decode(part, d);
    EXPECT_TRUE(d.aborting) << cut;
    EXPECT_FALSE(d.reason.empty()) << cut;
  }
  // Cutting off only the IEND chunk leaves a complete image: the load succeeds.
  Decoded tail;
  Decode(std::vector<uint8_t>(good.begin(), good.end() - 12), tail);
  EXPECT_FALSE(tail.aborting);
  // A flipped byte in the image data: a CRC or data error aborts.
  std::vector<uint8_t> bad = good;
  bad[bad.size() / 2] ^= 0x5A;
  Decoded db;
  Decode(bad, db);
  EXPECT_TRUE(db.aborting);
}

TEST(PngReader, WrongChecksumsLoadWithAWarning) {
  PngFixture s;
  s.width = 16;
  s.height = 16;
  s.pixels = Seq(pngtest::RowBytes(s) * 16, 7, 3);
  const std::vector<uint8_t> good = MakePng(s);
  Decoded ref;
  Decode(good, ref);
  ASSERT_FALSE(ref.aborting);
  EXPECT_EQ(ref.params.LoadWarningCount, 0);
  auto chunk = [&](const char* type) {
    for (size_t i = 8; i + 8 <= good.size(); i += 12 + LoadBE32(&good[i]))
      if (std::memcmp(&good[i + 4], type, 4) == 0) return i;
    return size_t(0);
  };
  const size_t idat = chunk("IDAT");
  ASSERT_GT(idat, 0u);
  const struct {
    const char* name;
    size_t at;  // the byte flipped
    const char* warning;
  } cases[] = {
      {"image data checksum", idat + 8 + LoadBE32(&good[idat]), "checksum"},
      {"header checksum", 8 + 8 + 13, "checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= 0x5A;
    Decoded d;
    Decode(bad, d);
    ASSERT_FALSE(d.aborting) << d.reason;
    EXPECT_EQ(d.params.LoadWarningCount, 1);
    ASSERT_EQ(d.params.LoadWarnings.size(), 1u);
    EXPECT_NE(d.params.LoadWarnings[0].find(c.warning), std::string::npos) << d.params.LoadWarnings[0];
    for (int32_t y = 0; y < 16; ++y)
      EXPECT_EQ(std::memcmp(d.bmp.Scanline(y), ref.bmp.Scanline(y), size_t(ref.bmp.RowLen())), 0) << y;
  }
}

TEST(PngReader, ParamsOnlyReadsNoPixels) {
  PngFixture s;
  s.width = 7;
  s.height = 9;
  s.colorType = PNG_COLOR_TYPE_PALETTE;
  s.palette = {{1, 2, 3}, {4, 5, 6}};
  s.pixels.assign(7 * 9, 1);
  Decoded d;
  Decode(MakePng(s), d, false, true);
  EXPECT_FALSE(d.aborting);
  EXPECT_EQ(d.params.Width, 7);
  EXPECT_EQ(d.params.Height, 9);
  EXPECT_EQ(d.params.ColorMapCount(), 2);
  EXPECT_EQ(d.params.ColorMap()[1], CreateRGB(4, 5, 6));
  EXPECT_TRUE(d.bmp.IsEmpty());
}

TEST(PngReader, ImageDataThatCannotHoldTheClaimedSizeIsRefused) {
  // A 16x16 file whose header (CRC mended) claims 30000 x 30000: deflate cannot expand its few bytes that
  // far.
  PngFixture s;
  s.width = s.height = 16;
  s.colorType = PNG_COLOR_TYPE_RGBA;
  s.pixels.assign(pngtest::RowBytes(s) * 16, 9);
  for (bool interlace : {false, true}) {
    s.interlace = interlace;
    auto file = MakePng(s);
    for (int i : {16, 20}) file[size_t(i) + 1] = 0, file[size_t(i) + 2] = 0x75, file[size_t(i) + 3] = 0x30;
    const uLong crc = crc32(0, file.data() + 12, 17);
    for (int i = 0; i < 4; ++i) file[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    Decoded d;
    Decode(file, d);
    EXPECT_TRUE(d.aborting);
    EXPECT_TRUE(d.bmp.IsEmpty());
    EXPECT_EQ(d.reason, "the file ends early");
  }
}

TEST(PngReader, AnImageOverThePixelLimitFailsBeforeAllocating) {
  PngFixture s;
  s.width = 3000;
  s.height = 2;
  s.colorType = PNG_COLOR_TYPE_GRAY;
  s.pixels.assign(6000, 0);
  auto file = MakePng(s);
  const TIELoadLimits below = TIELoadLimits{5999, -1}.Resolved(), exact = TIELoadLimits{6000, -1}.Resolved();
  Decoded d, fits;
  Decode(file, d, false, false, &below);
  EXPECT_TRUE(d.aborting);
  EXPECT_TRUE(d.bmp.IsEmpty());
  Decode(file, fits, false, false, &exact);
  EXPECT_FALSE(fits.aborting) << fits.reason;
}

}  // namespace
}  // namespace lightbox
