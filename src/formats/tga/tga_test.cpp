#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/data_claim.h"
#include "formats/tga/tga_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

struct TgaFixture {
  int type = 2, bits = 24, width = 2, height = 2, descriptor = 0;
  Bytes pixels;
  int mapBits = 0, mapFirst = 0, mapCount = 0;  // mapCount > 0 adds a colour map
  Bytes map;
  std::string id;
};

TgaFixture Fixture(int type, int bits, int width, int height, int descriptor, Bytes pixels, int mapBits = 0,
                   int mapFirst = 0, int mapCount = 0, Bytes map = {}, std::string id = {}) {
  return TgaFixture{type,    bits,     width,    height,         descriptor,   std::move(pixels),
                    mapBits, mapFirst, mapCount, std::move(map), std::move(id)};
}

Bytes MakeTga(const TgaFixture& s) {
  Bytes b(18, 0);
  b[0] = uint8_t(s.id.size());
  b[1] = s.mapCount > 0 ? 1 : 0;
  b[2] = uint8_t(s.type);
  Put16(b, 3, uint16_t(s.mapFirst));
  Put16(b, 5, uint16_t(s.mapCount));
  b[7] = uint8_t(s.mapBits);
  Put16(b, 8, 5);
  Put16(b, 10, 6);
  Put16(b, 12, uint16_t(s.width));
  Put16(b, 14, uint16_t(s.height));
  b[16] = uint8_t(s.bits);
  b[17] = uint8_t(s.descriptor);
  for (char c : s.id) b.push_back(uint8_t(c));
  b.insert(b.end(), s.map.begin(), s.map.end());
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  return b;
}

struct ExtSpec {
  std::string author, job;
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  uint8_t key[4]{};
  int aspectNum = 0, aspectDen = 0, gammaNum = 0, gammaDen = 0;
};

void AppendExtension(Bytes& f, const ExtSpec& e) {
  const size_t at = f.size();
  f.resize(at + 495, 0);
  Put16(f, at, 495);
  std::memcpy(&f[at + 2], e.author.data(), e.author.size());
  int date[6] = {e.month, e.day, e.year, e.hour, e.minute, e.second};
  for (int i = 0; i < 6; ++i) Put16(f, at + 367 + 2 * size_t(i), uint16_t(date[i]));
  std::memcpy(&f[at + 379], e.job.data(), e.job.size());
  std::memcpy(&f[at + 470], e.key, 4);
  Put16(f, at + 474, uint16_t(e.aspectNum));
  Put16(f, at + 476, uint16_t(e.aspectDen));
  Put16(f, at + 478, uint16_t(e.gammaNum));
  Put16(f, at + 480, uint16_t(e.gammaDen));
  Bytes footer(8, 0);
  footer[0] = uint8_t(at), footer[1] = uint8_t(at >> 8);
  const char sig[] = "TRUEVISION-XFILE.";
  footer.insert(footer.end(), sig, sig + 18);
  f.insert(f.end(), footer.begin(), footer.end());
}

struct Loaded {
  TIEBitmap bmp;
  TIOParams params;
  std::unique_ptr<TIEMask> mask;
  bool aborting = false;
  std::string reason;
};

std::unique_ptr<Loaded> LoadTga(const Bytes& file, bool paramsOnly = false) {
  auto r = std::make_unique<Loaded>();
  TIEMemoryView s(file.data(), file.size());
  TProgressRec p;
  p.Aborting = &r->aborting;
  p.Reason = &r->reason;
  ReadTGAStream(s, paramsOnly ? nullptr : &r->bmp, r->params, p, paramsOnly, r->mask, paramsOnly);
  return r;
}

TRGB Px(TIEBitmap& b, int x, int y) {
  return reinterpret_cast<TRGB*>(b.Scanline(y))[x];
}
TRGB Bgr(uint8_t b, uint8_t g, uint8_t r) {
  return TRGB{b, g, r};
}

// 2x2, 24-bit; stored pixels A B / C D in file order.
const Bytes k24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const TRGB A = Bgr(1, 2, 3), B = Bgr(4, 5, 6), C = Bgr(7, 8, 9), D = Bgr(10, 11, 12);

TEST(TgaReader, RowOrderAndMirroringFollowTheDescriptor) {
  struct Case {
    int descriptor;
    TRGB topLeft, topRight, bottomLeft, bottomRight;
  } cases[] = {
      {0x00, C, D, A, B},  // bottom-up: the first stored row is the bottom one
      {0x20, A, B, C, D},  // top-down
      {0x10, D, C, B, A},  // bottom-up, right to left
      {0x30, B, A, D, C},
  };
  for (const Case& c : cases) {
    auto r = LoadTga(MakeTga(Fixture(2, 24, 2, 2, c.descriptor, k24)));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(Px(r->bmp, 0, 0), c.topLeft) << c.descriptor;
    EXPECT_EQ(Px(r->bmp, 1, 0), c.topRight) << c.descriptor;
    EXPECT_EQ(Px(r->bmp, 0, 1), c.bottomLeft) << c.descriptor;
    EXPECT_EQ(Px(r->bmp, 1, 1), c.bottomRight) << c.descriptor;
  }
}

TEST(TgaReader, ThirtyTwoBitAlphaGivesAMaskOnlyWhenSomethingIsVisible) {
  struct Case {
    const char* name;
    uint8_t alpha[4];
    bool hasMask;
  } cases[] = {{"all zero: no transparency", {0, 0, 0, 0}, false},
               {"all opaque: an opaque mask", {255, 255, 255, 255}, true},
               {"mixed", {0, 128, 255, 7}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes px;
    for (int i = 0; i < 4; ++i)
      px.insert(px.end(), {uint8_t(i), uint8_t(10 + i), uint8_t(20 + i), c.alpha[i]});
    auto r = LoadTga(MakeTga(Fixture(2, 32, 2, 2, 0x30, px)));  // top-down, mirrored
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.BitsPerSample * r->params.SamplesPerPixel, 32);
    ASSERT_EQ(r->mask != nullptr, c.hasMask);
    EXPECT_EQ(Px(r->bmp, 0, 0), Bgr(1, 11, 21));
    if (!c.hasMask) continue;
    // The alpha row is mirrored with its pixels.
    EXPECT_EQ(r->mask->GetPixel(0, 0), c.alpha[1]);
    EXPECT_EQ(r->mask->GetPixel(1, 0), c.alpha[0]);
    EXPECT_EQ(r->mask->GetPixel(0, 1), c.alpha[3]);
    EXPECT_EQ(r->mask->GetPixel(1, 1), c.alpha[2]);
  }
  // The params-only path ignores alpha.
  auto p = LoadTga(MakeTga(Fixture(2, 32, 2, 2, 0, Bytes(16, 9))), true);
  EXPECT_FALSE(p->aborting);
  EXPECT_EQ(p->mask, nullptr);
}

TEST(TgaReader, ColourMapsOfEveryEntrySize) {
  struct Case {
    const char* name;
    int mapBits;
    Bytes map;  // entries 0 and 1, stored from index 3 on
    TRGB e0, e1;
    bool alpha;
  } cases[] = {
      {"15-bit", 15, {0x1F, 0x7C, 0xE0, 0x03}, Bgr(255, 0, 255), Bgr(0, 255, 0), false},
      {"16-bit ignores the top bit", 16, {0x00, 0xFC, 0x1F, 0x80}, Bgr(0, 0, 255), Bgr(255, 0, 0), false},
      {"24-bit", 24, {1, 2, 3, 4, 5, 6}, Bgr(1, 2, 3), Bgr(4, 5, 6), false},
      {"32-bit with alpha", 32, {1, 2, 3, 0, 4, 5, 6, 200}, Bgr(1, 2, 3), Bgr(4, 5, 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexes 3 and 4 name the two entries; index 200 was never set and keeps its 3-3-2 default.
    auto r = LoadTga(MakeTga(Fixture(1, 8, 2, 2, 0x20, {3, 4, 200, 3}, c.mapBits, 3, 2, c.map)));
    ASSERT_FALSE(r->aborting);
    EXPECT_FALSE(r->params.TGA_GrayLevel);
    EXPECT_EQ(r->params.ColorMapCount(), 2);
    EXPECT_EQ(Px(r->bmp, 0, 0), c.e0);
    EXPECT_EQ(Px(r->bmp, 1, 0), c.e1);
    EXPECT_EQ(Px(r->bmp, 0, 1), CreateRGB(6 * 32 + 28, 2 * 32 + 28, 0 * 64 + 60));
    ASSERT_EQ(r->mask != nullptr, c.alpha);
    if (c.alpha) {
      EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
      EXPECT_EQ(r->mask->GetPixel(1, 0), 200);
      EXPECT_EQ(r->mask->GetPixel(0, 1), 255);
    }
  }
}

TEST(TgaReader, MapEntriesBeyondTheTableAreSkippedNotStored) {
  // 300 24-bit entries starting at 250: only 250..255 land in the table, the rest are consumed.
  Bytes map;
  for (int i = 0; i < 300; ++i) map.insert(map.end(), {uint8_t(i), 0, 0});
  auto r = LoadTga(MakeTga(Fixture(1, 8, 1, 1, 0, {255}, 24, 250, 300, map)));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.ColorMapCount(), 256);
  EXPECT_EQ(Px(r->bmp, 0, 0), Bgr(5, 0, 0));
}

TEST(TgaReader, GrayAndSixteenBitAndOneBitPixels) {
  auto gray = LoadTga(MakeTga(Fixture(3, 8, 2, 1, 0, {7, 250})));
  ASSERT_FALSE(gray->aborting);
  EXPECT_TRUE(gray->params.TGA_GrayLevel);
  EXPECT_EQ(Px(gray->bmp, 1, 0), Bgr(250, 250, 250));
  EXPECT_EQ(gray->params.BitsPerSample * gray->params.SamplesPerPixel, 8);

  auto rgb16 = LoadTga(MakeTga(Fixture(2, 16, 2, 1, 0, {0x1F, 0x00, 0x00, 0xFC})));
  ASSERT_FALSE(rgb16->aborting);
  EXPECT_EQ(Px(rgb16->bmp, 0, 0), Bgr(255, 0, 0));
  EXPECT_EQ(Px(rgb16->bmp, 1, 0), Bgr(0, 0, 255));
  EXPECT_EQ(rgb16->params.BitsPerSample, 5);
  EXPECT_EQ(rgb16->params.SamplesPerPixel, 3);

  auto bits = LoadTga(MakeTga(Fixture(3, 1, 10, 1, 0, {0xA5, 0x80})));
  ASSERT_FALSE(bits->aborting);
  ASSERT_EQ(bits->bmp.PixelFormat(), ie1g);
  EXPECT_EQ(bits->bmp.Scanline(0)[0], 0xA5);
  EXPECT_EQ(bits->bmp.Scanline(0)[1] & 0xC0, 0x80);
}

TEST(TgaReader, RunLengthPacketsCarryOverToTheNextRow) {
  // Width 3, two rows, top-down. A run of 4 fills row 0 and the first pixel of row 1; a raw packet of 2
  // finishes row 1.
  auto run = LoadTga(MakeTga(Fixture(10, 24, 3, 2, 0x20, {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9})));
  ASSERT_FALSE(run->aborting);
  EXPECT_TRUE(run->params.TGA_Compressed);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(Px(run->bmp, x, 0), Bgr(1, 2, 3));
  EXPECT_EQ(Px(run->bmp, 0, 1), Bgr(1, 2, 3));
  EXPECT_EQ(Px(run->bmp, 1, 1), Bgr(4, 5, 6));
  EXPECT_EQ(Px(run->bmp, 2, 1), Bgr(7, 8, 9));

  // A raw packet of 4 spans the rows too; an 8-bit run goes through the gray table.
  auto raw = LoadTga(MakeTga(Fixture(11, 8, 3, 2, 0x20, {0x03, 10, 20, 30, 40, 0x81, 99})));
  ASSERT_FALSE(raw->aborting);
  EXPECT_EQ(Px(raw->bmp, 2, 0), Bgr(30, 30, 30));
  EXPECT_EQ(Px(raw->bmp, 0, 1), Bgr(40, 40, 40));
  EXPECT_EQ(Px(raw->bmp, 2, 1), Bgr(99, 99, 99));

  // One-bit run-length data counts bytes and stays within the row.
  auto bits = LoadTga(MakeTga(Fixture(11, 1, 9, 2, 0x20, {0x82, 0xF0})));
  ASSERT_FALSE(bits->aborting);
  EXPECT_EQ(bits->bmp.Scanline(0)[1], 0xF0);
  EXPECT_EQ(bits->bmp.Scanline(1)[0], 0xF0);
}

TEST(TgaReader, ExtensionAreaFields) {
  Bytes f = MakeTga(Fixture(2, 24, 2, 2, 0, k24, 0, 0, 0, {}, std::string("name\0", 5)));
  ExtSpec e;
  e.author = "Ann Author";
  e.job = "Job 7";
  e.month = 2, e.day = 29, e.year = 2024, e.hour = 12, e.minute = 30, e.second = 0;
  e.key[0] = 9, e.key[1] = 200, e.key[2] = 100, e.key[3] = 50;  // alpha, red, green, blue
  e.aspectNum = 3, e.aspectDen = 2, e.gammaNum = 22, e.gammaDen = 10;
  AppendExtension(f, e);
  auto r = LoadTga(f);
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.TGA_Author, "Ann Author");
  EXPECT_EQ(r->params.TGA_ImageName, "Job 7");
  EXPECT_EQ(r->params.TGA_Descriptor, "name");
  EXPECT_DOUBLE_EQ(r->params.TGA_Date, EncodeTGADate(2024, 2, 29, 12, 30, 0));
  EXPECT_DOUBLE_EQ(r->params.TGA_Date, 45351 + 12.5 / 24);
  EXPECT_EQ(r->params.TGA_Background, CreateRGB(200, 100, 50));
  EXPECT_DOUBLE_EQ(r->params.TGA_AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(r->params.TGA_Gamma, 2.2);
  EXPECT_EQ(r->params.TGA_XPos, 5);
  EXPECT_EQ(r->params.TGA_YPos, 6);
  EXPECT_EQ(Px(r->bmp, 0, 1), A);  // the footer does not disturb the pixels
}

TEST(TgaReader, BadDatesAndMissingFooterFallBackToDefaults) {
  const double today = TodayDate();
  struct Case {
    int month, day, year, hour, minute, second;
  } bad[] = {{2, 30, 2023, 0, 0, 0}, {13, 1, 2020, 0, 0, 0}, {1, 1, 2500, 0, 0, 0},
             {1, 1, 2020, 24, 0, 0}, {0, 1, 2020, 0, 0, 0},  {1, 1, 2020, 0, 60, 0}};
  for (const Case& c : bad) {
    Bytes f = MakeTga(Fixture(2, 24, 2, 2, 0, k24));
    ExtSpec e;
    e.month = c.month, e.day = c.day, e.year = c.year, e.hour = c.hour, e.minute = c.minute,
    e.second = c.second;
    AppendExtension(f, e);
    auto r = LoadTga(f);
    EXPECT_FALSE(r->aborting);
    EXPECT_DOUBLE_EQ(r->params.TGA_Date, today) << c.month << "/" << c.day << "/" << c.year;
    EXPECT_DOUBLE_EQ(r->params.TGA_AspectRatio, 1.0);  // zero words keep the defaults
  }
  auto plain = LoadTga(MakeTga(Fixture(2, 24, 2, 2, 0, k24)));
  EXPECT_DOUBLE_EQ(plain->params.TGA_AspectRatio, 1.0);
  EXPECT_DOUBLE_EQ(plain->params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(plain->params.TGA_Date, today);
  EXPECT_TRUE(plain->params.TGA_Author.empty());
  EXPECT_EQ(plain->params.DpiX(), 300);
}

TEST(TgaReader, RejectsUnknownTypesAndDepths) {
  // 4-bit data is accepted by the header check but has no decoder: a load that decodes nothing fails.
  struct Case {
    int type, bits, width, height;
    const char* reason;
  } cases[] = {{2, 15, 2, 2, "unsupported TGA bit depth"},
               {0, 24, 2, 2, "unknown TGA image type"},
               {7, 24, 2, 2, "unknown TGA image type"},
               {2, 48, 2, 2, "unsupported TGA bit depth"},
               {2, 4, 2, 2, "4-bit TGA data is not supported"},
               {2, 24, 0, 2, "the image has no pixels (width or height 0)"},
               {2, 32, 32768, 32768, kUnbackedClaimReason},
               {10, 32, 32768, 32768, kUnbackedClaimReason},
               {9, 8, 2, 2, ""}};
  for (const Case& c : cases) {
    auto r = LoadTga(MakeTga(Fixture(c.type, c.bits, c.width, c.height, 0, Bytes(16, 1))));
    EXPECT_EQ(r->aborting, *c.reason != 0) << c.type << "/" << c.bits;
    EXPECT_EQ(r->reason, c.reason) << c.type << "/" << c.bits;
  }
}

TEST(TgaReader, SixteenBitGrayCarriesAlpha) {
  // Grey then alpha per pixel, raw (type 3) and run-length (type 11); 16-bit colour stays 5-5-5.
  const Bytes raw = {10, 255, 20, 0, 30, 128, 40, 255};
  const Bytes rle = {0x81, 10, 255, 0x01, 30, 128, 40, 255};  // a run of two, then two raw values
  for (const auto& [type, pixels] : {std::pair{3, raw}, std::pair{11, rle}}) {
    SCOPED_TRACE(type);
    auto r = LoadTga(MakeTga(Fixture(type, 16, 2, 2, 0x20, pixels)));
    ASSERT_FALSE(r->aborting) << r->reason;
    EXPECT_EQ(r->params.BitsPerSample, 8);
    EXPECT_EQ(r->params.SamplesPerPixel, 2);
    ASSERT_NE(r->mask, nullptr);
    const uint8_t g01 = type == 3 ? 20 : 10, a01 = type == 3 ? 0 : 255;
    EXPECT_EQ(Px(r->bmp, 0, 0), Bgr(10, 10, 10));
    EXPECT_EQ(Px(r->bmp, 1, 0), Bgr(g01, g01, g01));
    EXPECT_EQ(Px(r->bmp, 0, 1), Bgr(30, 30, 30));
    EXPECT_EQ(r->mask->GetPixel(1, 0), a01);
    EXPECT_EQ(r->mask->GetPixel(0, 1), 128);
    EXPECT_EQ(r->mask->GetPixel(1, 1), 255);
  }
  auto colour = LoadTga(MakeTga(Fixture(2, 16, 1, 1, 0, {0x00, 0x7C})));
  EXPECT_EQ(Px(colour->bmp, 0, 0), Bgr(0, 0, 255));
  EXPECT_EQ(colour->mask, nullptr);
  // 5-bit channels are widened by repeating their top bits: 16 is 132, not 128.
  auto mid = LoadTga(MakeTga(Fixture(2, 16, 1, 1, 0, {0x10, 0x42})));
  EXPECT_EQ(Px(mid->bmp, 0, 0), Bgr(132, 132, 132));
}

TEST(TgaReader, TruncatedFilesNeverFailMidPixels) {
  // Only a cut inside the header, or before the first pixel byte, fails.
  const Bytes good = MakeTga(Fixture(10, 32, 3, 3, 0, {0x88, 1, 2, 3, 255, 0x00, 4, 5, 6, 128}));
  for (size_t cut = 0; cut < good.size(); ++cut) {
    auto r = LoadTga(Bytes(good.begin(), good.begin() + cut));
    EXPECT_EQ(r->aborting, cut <= 18) << cut;
  }
}

TEST(TgaReader, StopsWhenTheProgressAborts) {
  Bytes px(3 * 10 * 3, 0);
  const Bytes f = MakeTga(Fixture(2, 24, 3, 10, 0x20, px));
  TIEMemoryView s(f.data(), f.size());
  TIEBitmap bmp;
  TIOParams params;
  std::unique_ptr<TIEMask> mask;
  bool aborting = false;
  int calls = 0;
  TProgressRec p;
  p.Aborting = &aborting;
  p.OnProgress = [&](void*, int32_t per) {
    ++calls;
    if (per >= 30) aborting = true;
  };
  ReadTGAStream(s, &bmp, params, p, false, mask, false);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(calls, 3);
}

TEST(TgaLoadBody, CopiesTheMaskIntoTheAlphaChannel) {
  Bytes px;
  for (uint8_t a : {0, 255}) px.insert(px.end(), {1, 2, 3, a});
  const Bytes f = MakeTga(Fixture(2, 32, 2, 1, 0, px));
  TIEMemoryView s(f.data(), f.size());
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec p;
  p.Aborting = &aborting;
  TIELoadContext ctx{s, bmp, params, p, {}};
  LoadBodyTGA(ctx);
  ASSERT_FALSE(aborting);
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(bmp.AlphaChannelOpt()->Scanline(0)[0], 0);
  EXPECT_EQ(bmp.AlphaChannelOpt()->Scanline(0)[1], 255);
}

}  // namespace
}  // namespace lightbox
