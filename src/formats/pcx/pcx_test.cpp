#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "formats/data_claim.h"
#include "formats/pcx/pcx_reader.h"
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
void Append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct PcxFixture {
  int bits = 8, planes = 1, width = 2, height = 2, encoding = 1, bytesPerLine = -1;
  int hdpi = 72, vdpi = 72;
  Bytes data;           // encoded scan lines
  bool pal256 = false;  // append a 256-colour palette: entry i = (i, 255 - i, i / 2)
};

Bytes MakePcx(const PcxFixture& s) {
  Bytes b;
  b.reserve(128 + s.data.size() + 769);
  b.resize(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = uint8_t(s.encoding);
  b[3] = uint8_t(s.bits);
  Put16(b, 4, 3);  // x min, y min: sizes come from the difference
  Put16(b, 6, 7);
  Put16(b, 8, uint16_t(3 + s.width - 1));
  Put16(b, 10, uint16_t(7 + s.height - 1));
  Put16(b, 12, uint16_t(s.hdpi));
  Put16(b, 14, uint16_t(s.vdpi));
  for (int i = 0; i < 16; ++i) {  // header palette entry i = (16 i, 255 - 16 i, i)
    b[16 + 3 * i] = uint8_t(16 * i);
    b[17 + 3 * i] = uint8_t(255 - 16 * i);
    b[18 + 3 * i] = uint8_t(i);
  }
  b[65] = uint8_t(s.planes);
  int bpl = s.bytesPerLine >= 0 ? s.bytesPerLine : (s.width * s.bits + 7) / 8;
  Put16(b, 66, uint16_t(bpl));
  b.insert(b.end(), s.data.begin(), s.data.end());
  if (s.pal256) {
    b.push_back(12);
    for (int i = 0; i < 256; ++i) {
      b.push_back(uint8_t(i));
      b.push_back(uint8_t(255 - i));
      b.push_back(uint8_t(i / 2));
    }
  }
  return b;
}

struct Loaded {
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  std::string reason;
};

std::unique_ptr<Loaded> LoadPcx(const Bytes& file, bool dcx = false, int index = 0, bool paramsOnly = false) {
  auto r = std::make_unique<Loaded>();
  TIEMemoryView s(file.data(), file.size());
  TProgressRec p;
  p.Aborting = &r->aborting;
  p.Reason = &r->reason;
  r->params.SetImageIndex(index);
  if (dcx)
    ReadDCXStream(s, paramsOnly ? nullptr : &r->bmp, r->params, p, paramsOnly);
  else
    ReadPCXStream(s, paramsOnly ? nullptr : &r->bmp, r->params, int64_t(file.size()), p, paramsOnly);
  return r;
}

TRGB Px(TIEBitmap& b, int x, int y) {
  return reinterpret_cast<TRGB*>(b.Scanline(y))[x];
}
TRGB Hdr(int i) {
  return CreateRGB(uint8_t(16 * i), uint8_t(255 - 16 * i), uint8_t(i));
}
TRGB Pal(int i) {
  return CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
}

TEST(PcxReader, DecodesEachPlaneLayout) {
  struct Case {
    const char* name;
    PcxFixture fixture;
    int bps, spp;
    TIEPixelFormat format;
    std::vector<TRGB> pixels;  // row-major, width 2 x height 2
  };
  const std::vector<Case> cases = {
      {"8-bit palette from the block's end",
       {8, 1, 2, 2, 0, -1, 72, 72, {1, 2, 200, 255}, true},
       8,
       1,
       ie24RGB,
       {Pal(1), Pal(2), Pal(200), Pal(255)}},
      // Red comes from the first scan line of each row, then green, then blue.
      {"24-bit, three planes",
       {8, 3, 2, 2, 0, -1, 72, 72, {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61}},
       8,
       3,
       ie24RGB,
       {CreateRGB(10, 20, 30), CreateRGB(11, 21, 31), CreateRGB(40, 50, 60), CreateRGB(41, 51, 61)}},
      // Planes contribute 1, 2, 4, 8 to the index: pixel 0 gets planes 0 and 2 = 5, pixel 1 planes 1, 3 = 10.
      {"16 colours in four 1-bit planes",
       {1, 4, 2, 2, 0, -1, 72, 72, {0x80, 0x40, 0x80, 0x40, 0, 0x40, 0x40, 0x80}},
       4,
       1,
       ie24RGB,
       {Hdr(5), Hdr(10), Hdr(8), Hdr(6)}},
      {"4-bit, one plane, high nibble first",
       {4, 1, 2, 2, 0, -1, 72, 72, {0x3C, 0xF0}},
       4,
       1,
       ie24RGB,
       {Hdr(3), Hdr(12), Hdr(15), Hdr(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadPcx(MakePcx(c.fixture));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.BitsPerSample, c.bps);
    EXPECT_EQ(r->params.SamplesPerPixel, c.spp);
    EXPECT_EQ(r->params.Width, 2);
    EXPECT_EQ(r->params.Height, 2);
    ASSERT_EQ(r->bmp.PixelFormat(), c.format);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Px(r->bmp, i % 2, i / 2), c.pixels[size_t(i)]) << "pixel " << i;
  }
}

TEST(PcxReader, OneBitRowsAreCopiedWithSetBitsWhite) {
  PcxFixture s{1, 1, 10, 2, 0, 2, 72, 72, {0xA5, 0xC0, 0x0F, 0x40}};
  auto r = LoadPcx(MakePcx(s));
  ASSERT_FALSE(r->aborting);
  ASSERT_EQ(r->bmp.PixelFormat(), ie1g);
  EXPECT_EQ(r->bmp.Scanline(0)[0], 0xA5);
  EXPECT_EQ(r->bmp.Scanline(0)[1] & 0xC0, 0xC0);
  EXPECT_EQ(r->bmp.Scanline(1)[0], 0x0F);
  EXPECT_EQ(r->params.ColorMapCount(), 2);
}

TEST(PcxReader, RunsCrossScanLineAndRowEnds) {
  // 3 planes of 2 bytes: one run of 5 fills red row 0, green row 0 and the first blue byte; the rest is
  // literal.
  PcxFixture s{8, 3, 2, 2, 1, -1, 72, 72, {0xC5, 100, 7, 0xC5, 200}};
  auto r = LoadPcx(MakePcx(s));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(Px(r->bmp, 0, 0), CreateRGB(100, 100, 100));
  EXPECT_EQ(Px(r->bmp, 1, 0), CreateRGB(100, 100, 7));
  // The second run of 5 continues over the next row's planes; the last byte is missing and reads 0.
  EXPECT_EQ(Px(r->bmp, 0, 1), CreateRGB(200, 200, 200));
  EXPECT_EQ(Px(r->bmp, 1, 1), CreateRGB(200, 200, 0));
}

// Encodes the scan lines as one run-length stream, so runs freely cross line and row ends.
Bytes EncodeRle(const Bytes& lines) {
  Bytes out;
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j < lines.size() && j - i < 63 && lines[j] == lines[i]) ++j;
    if (j - i > 1 || lines[i] >= 192) {
      out.push_back(uint8_t(192 | (j - i)));
      out.push_back(lines[i]);
    } else {
      out.push_back(lines[i]);
    }
    i = j;
  }
  return out;
}

TEST(PcxReader, LongRunLengthLinesRoundTrip) {
  // Literals, escaped single bytes, short and long runs, some crossing line ends: 3 planes of 37 bytes.
  const int w = 37, h = 6;
  Bytes lines;
  for (int i = 0; i < w * h * 3; ++i) {
    const int block = i / 47;
    lines.push_back(block % 3 == 0   ? uint8_t(200 + block % 50)
                    : block % 3 == 1 ? uint8_t(i * 7)
                                     : uint8_t(i % 190));
  }
  auto r = LoadPcx(MakePcx(PcxFixture{8, 3, w, h, 1, -1, 72, 72, EncodeRle(lines)}));
  ASSERT_FALSE(r->aborting);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t base = size_t(y) * 3 * w + size_t(x);
      ASSERT_EQ(Px(r->bmp, x, y), CreateRGB(lines[base], lines[base + w], lines[base + 2 * w]))
          << x << "," << y;
    }
}

TEST(PcxReader, EightBitPaletteMarkerAndShortBytesPerLine) {
  // Bytes per line 1 for width 2: the second pixel has no data and reads index 0.
  PcxFixture s{8, 1, 2, 1, 1, 1, 72, 72, {0xC1, 0xC9}, true};
  auto r = LoadPcx(MakePcx(s));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(Px(r->bmp, 0, 0), Pal(0xC9));
  EXPECT_EQ(Px(r->bmp, 1, 0), Pal(0));
  EXPECT_EQ(r->params.ColorMapCount(), 256);
  EXPECT_EQ(r->params.ColorMap()[7], Pal(7));
}

TEST(PcxReader, DpiFallsBackWhenTheFieldsEqualTheSize) {
  struct Case {
    int hdpi, vdpi, dpiX, dpiY;
  } cases[] = {{4, 150, 300, 300}, {150, 3, 300, 300}, {150, 96, 150, 96}, {1, 0, 300, 300}};
  for (const Case& c : cases) {
    PcxFixture s{8, 3, 4, 3, 0, -1, c.hdpi, c.vdpi, Bytes(36, 1)};
    auto r = LoadPcx(MakePcx(s), false, 0, true);
    EXPECT_FALSE(r->aborting);
    EXPECT_EQ(r->params.DpiX(), c.dpiX) << c.hdpi << "x" << c.vdpi;
    EXPECT_EQ(r->params.DpiY(), c.dpiY) << c.hdpi << "x" << c.vdpi;
  }
}

TEST(PcxReader, RejectsBadHeaders) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"manufacturer", 0, 11}, {"bits above 8", 3, 9}, {"encoding 2", 2, 2}, {"x max below x min", 9, 0}};
  for (const Case& c : cases) {
    Bytes f = MakePcx(PcxFixture{8, 3, 2, 2, 0, -1, 72, 72, Bytes(12, 1)});
    f[c.at] = c.value;
    if (c.at == 9) f[8] = 0;  // x max 0 < x min 3
    auto r = LoadPcx(f);
    EXPECT_TRUE(r->aborting) << c.name;
  }
}

TEST(PcxReader, ShortBlocksReadAsZerosAndShortHeadersFail) {
  // A cut in the header, or right after it with no pixel data at all, fails.
  const Bytes good = MakePcx(PcxFixture{8, 1, 3, 2, 1, -1, 72, 72, {0xC6, 9}, true});
  for (size_t cut : {0, 1, 64, 127, 128, 129, 130, 500, 900}) {
    Bytes f(good.begin(), good.begin() + std::min(cut, good.size()));
    auto r = LoadPcx(f);
    EXPECT_EQ(r->aborting, cut <= 128) << cut;
    if (cut > 128) {  // the palette sits at the end of the (shortened) block: whatever it holds, no crash
      EXPECT_EQ(r->bmp.Width(), 3);
    }
  }
}

TEST(PcxReader, LayoutsItCannotDecodeAndHugeClaimsFail) {
  struct Case {
    int bits, planes, width, height, encoding;
    const char* reason;
    int bytesPerLine = -1;
  } cases[] = {{2, 1, 4, 4, 1, "this PCX's planes and bit depth are not supported"},
               {8, 3, 32768, 32768, 1, kUnbackedClaimReason},
               {8, 3, 32768, 32768, 0, kUnbackedClaimReason},
               {1, 1, 32768, 17000, 1, ""},  // 70 MB of bilevel rows can come from 2.2 MB of runs
               // Lines of 2 bytes for rows 16384 pixels wide: the data fills every line, the rows stay empty.
               {8, 3, 16384, 8192, 1, kUnbackedClaimReason, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    PcxFixture fx{c.bits, c.planes, c.width, c.height, c.encoding, c.bytesPerLine, 72, 72, Bytes(64, 0xC1)};
    if (c.bits == 1) fx.data.assign(2200000, 0xFF);  // runs of 63 bytes
    if (c.bytesPerLine > 0)
      for (int i = 0; i < 1000; ++i) fx.data.insert(fx.data.end(), {0xFF, 0x00});
    auto r = LoadPcx(MakePcx(fx));
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->bmp.IsEmpty(), *c.reason != 0);
  }
}

TEST(PcxReader, ParamsOnlyNeedsNoBitmap) {
  auto r = LoadPcx(MakePcx(PcxFixture{1, 4, 9, 5, 1, 2, 72, 72, {}}), false, 0, true);
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->params.Width, 9);
  EXPECT_EQ(r->params.Height, 5);
  EXPECT_EQ(r->params.BitsPerSample, 4);
  EXPECT_EQ(r->params.ColorMapCount(), 16);
  EXPECT_EQ(r->params.ImageCount(), 1);
  EXPECT_EQ(r->params.PCX_Version, 5);
}

// Three 8-bit pages, each with its own palette at its end; the table lists them out of order.
Bytes MakeDcx(std::vector<uint8_t> index) {
  std::vector<Bytes> pages;
  for (size_t p = 0; p < 3; ++p) {
    Bytes pg = MakePcx(PcxFixture{8, 1, 1, 1, 0, -1, 72, 72, {uint8_t(p)}, false});
    pg.push_back(12);
    for (int i = 0; i < 256; ++i) {  // entry i of page p = (p, i, 7)
      pg.push_back(uint8_t(10 * (p + 1)));
      pg.push_back(uint8_t(i));
      pg.push_back(7);
    }
    pages.push_back(pg);
  }
  Bytes f;
  Append32(f, 987654321);
  const uint32_t base = 4 + 4 * 4;
  const uint32_t off[3] = {base, base + uint32_t(pages[0].size()),
                           base + uint32_t(pages[0].size() + pages[1].size())};
  for (uint8_t i : index) Append32(f, off[i]);
  Append32(f, 0);
  for (auto& pg : pages) f.insert(f.end(), pg.begin(), pg.end());
  return f;
}

TEST(DcxReader, PicksThePageAndClampsTheIndex) {
  const Bytes f = MakeDcx({2, 0, 1});  // table entry 0 is the last page in the file
  struct Case {
    int asked, used;
    uint8_t red;
  } cases[] = {{0, 0, 30}, {1, 1, 10}, {2, 2, 20}, {99, 2, 20}, {-4, 0, 30}};
  for (const Case& c : cases) {
    auto r = LoadPcx(f, true, c.asked);
    ASSERT_FALSE(r->aborting) << c.asked;
    EXPECT_EQ(r->params.ImageIndex(), c.used);
    EXPECT_EQ(r->params.ImageCount(), 3);
    // Each page's palette is found at the end of that page, whose size runs to the next larger offset.
    EXPECT_EQ(Px(r->bmp, 0, 0), CreateRGB(c.red, uint8_t(c.red / 10 - 1), 7)) << c.asked;
  }
}

TEST(DcxReader, RejectsBadSignatureAndTables) {
  Bytes f = MakeDcx({0, 1, 2});
  Bytes badSig = f;
  badSig[0] ^= 1;
  Bytes offBeyond = f;
  offBeyond[8] = 0xFF, offBeyond[9] = 0xFF, offBeyond[10] = 0xFF;
  Bytes empty = f;
  std::memset(empty.data() + 4, 0, 4);
  for (const Bytes* b : {&badSig, &offBeyond, &empty}) {
    auto r = LoadPcx(*b, true);
    EXPECT_TRUE(r->aborting);
  }
  auto params = LoadPcx(f, true, 1, true);
  EXPECT_FALSE(params->aborting);
  EXPECT_EQ(params->params.ImageCount(), 3);
}

TEST(PcxLoadBody, RemovesAnOldAlphaChannelAndReadsToTheStreamEnd) {
  Bytes f = MakePcx(PcxFixture{8, 1, 1, 1, 0, -1, 72, 72, {3}, true});
  Bytes embedded(10, 0xEE);  // data that comes before the image in the stream
  embedded.insert(embedded.end(), f.begin(), f.end());
  TIEMemoryView s(embedded.data(), embedded.size());
  s.SetPosition(10);
  TIEBitmap bmp;
  bmp.Allocate(1, 1, ie24RGB);
  bmp.AlphaChannel();
  TIOParams params;
  bool aborting = false;
  TProgressRec p;
  p.Aborting = &aborting;
  TIELoadContext ctx{s, bmp, params, p, {}};
  LoadBodyPCX(ctx);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Px(bmp, 0, 0), Pal(3));
}

}  // namespace
}  // namespace lightbox
