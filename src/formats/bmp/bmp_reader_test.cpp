#include "formats/bmp/bmp_reader.h"

#include <gtest/gtest.h>

#include "formats/bmp/bmp_reader.h"
#include "formats/bmp/dib_fixtures.h"
#include "formats/data_claim.h"
#include "image/settings.h"

namespace lightbox {
namespace {

using namespace fixtures;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 255, 0};

struct Decoded {
  bool aborting = false;
  std::string reason;
  TIEBitmap bmp;
  TIOParams params;
  std::unique_ptr<TIEMask> mask;
};

// Reads the bytes with the reader itself (no load body).
std::unique_ptr<Decoded> Read(const Bytes& file, bool native = false, bool paramsOnly = false,
                              int64_t blockSize = 0, bool noFileHeader = false) {
  auto d = std::make_unique<Decoded>();
  d->params.NativePixelFormat = native;
  TIEMemoryView s(file.data(), file.size());
  TProgressRec progress;
  progress.Aborting = &d->aborting;
  progress.Reason = &d->reason;
  ReadBMPStream(s, paramsOnly ? nullptr : &d->bmp, d->params, progress, d->mask,
                {.BlockSize = blockSize, .ParamsOnly = paramsOnly, .NoFileHeader = noFileHeader});
  return d;
}

// Three 8-bit pixels per row, indexes 0, 1, 2 on the bottom row and 2, 1, 0 on the top one.
Dib EightBit3x2() {
  Dib d;
  d.width = 3, d.height = 2, d.bits = 8;
  d.palette = {kRed, kGreen, kBlue};
  d.colorsUsed = 3;
  d.pixels = {0, 1, 2, 0, 2, 1, 0, 0};
  return d;
}

TEST(BmpReader, EveryHeaderGenerationDecodesTheSameImage) {
  const struct {
    uint32_t size;
    TIOBMPVersion version;
  } cases[] = {{12, ioBMP_BMOS2V1}, {40, ioBMP_BM3}, {56, ioBMP_V3}, {64, ioBMP_BMOS2V2},
               {108, ioBMP_V4},     {124, ioBMP_V5}, {16, ioBMP_BM}, {52, ioBMP_BM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Dib d = EightBit3x2();
    d.headerSize = c.size;
    if (c.size == 12 || c.size == 16) d.palette.resize(256);  // these headers imply a full palette
    auto r = Read(BmpFile(d));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.BMP_Version, c.version);
    ASSERT_EQ(r->bmp.PixelFormat(), ie24RGB);
    ASSERT_EQ(r->bmp.Width(), 3);
    ASSERT_EQ(r->bmp.Height(), 2);
    EXPECT_EQ(r->bmp.Pixels(0, 1), kRed);  // first stored row is the bottom one
    EXPECT_EQ(r->bmp.Pixels(2, 1), kBlue);
    EXPECT_EQ(r->bmp.Pixels(0, 0), kBlue);
    EXPECT_EQ(r->bmp.Pixels(2, 0), kRed);
  }
}

TEST(BmpReader, NegativeHeightStoresRowsTopDown) {
  Dib d = EightBit3x2();
  d.height = -2;
  auto r = Read(BmpFile(d));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.Height, 2);
  EXPECT_EQ(r->bmp.Pixels(0, 0), kRed);
  EXPECT_EQ(r->bmp.Pixels(0, 1), kBlue);
}

TEST(BmpReader, OneBitPalettes) {
  const struct {
    std::vector<TRGB> palette;
    TIEPixelFormat format;
    TRGB set, clear;  // colour of a set and of a clear bit
  } cases[] = {
      {{kBlack, kWhite}, ie1g, kWhite, kBlack},
      {{kWhite, kBlack}, ie1g, kBlack, kWhite},  // inverted so that set bits are white
      {{kRed, kBlue}, ie24RGB, kBlue, kRed},
      {{kRed}, ie24RGB, kBlack, kRed},  // one entry: set bits take the missing entry's black
      {{kWhite}, ie1g, kBlack, kWhite},
      {{kBlack, kWhite, kRed}, ie1g, kWhite, kBlack},  // entries past the second are never used
  };
  for (const auto& c : cases) {
    Dib d;
    d.width = 2, d.height = 1, d.bits = 1, d.palette = c.palette, d.colorsUsed = uint32_t(c.palette.size());
    d.pixels = {0x80, 0, 0, 0};
    auto r = Read(BmpFile(d));
    ASSERT_FALSE(r->aborting);
    ASSERT_EQ(r->bmp.PixelFormat(), c.format);
    EXPECT_EQ(r->bmp.Pixels(0, 0), c.set);
    EXPECT_EQ(r->bmp.Pixels(1, 0), c.clear);
  }
}

TEST(BmpReader, SixteenBitMasks) {
  // 0x7FFF in 5-5-5 is white, not 248 grey; 0xF800 in 5-6-5 is full red.
  Dib d;
  d.width = 2, d.height = 1, d.bits = 16;
  d.pixels = {0xFF, 0x7F, 0x1F, 0x00};
  auto r = Read(BmpFile(d));
  EXPECT_EQ(r->bmp.Pixels(0, 0), kWhite);
  EXPECT_EQ(r->bmp.Pixels(1, 0), (TRGB{255, 0, 0}));
  EXPECT_EQ(r->params.BitsPerSample, 5);
  EXPECT_EQ(r->params.SamplesPerPixel, 3);

  d.compression = 3;
  d.masks = {0xF800, 0x7E0, 0x1F};
  d.pixels = {0x00, 0xF8, 0xE0, 0x07};
  r = Read(BmpFile(d));
  EXPECT_EQ(r->bmp.Pixels(0, 0), kRed);
  EXPECT_EQ(r->bmp.Pixels(1, 0), kGreen);
}

TEST(BmpReader, BitFieldMasksInAnyOrderAndFromInsideLongHeaders) {
  // One pixel per case, its value and the expected colour. Each mask's own position and width count,
  // whatever order the masks come in; a narrower field is widened by repeating its top bits (so all ones
  // is 255), a wider one keeps its top 8.
  const struct {
    const char* name;
    uint32_t headerSize;
    uint16_t bits;
    std::vector<uint32_t> masks;
    uint32_t pixel;
    TRGB want;  // blue, green, red
  } cases[] = {
      {"blue on top 5-5-5", 40, 16, {0x001F, 0x03E0, 0x7C00}, 0x001F, {0, 0, 255}},
      {"blue on top, blue", 40, 16, {0x001F, 0x03E0, 0x7C00}, 0x7C00, {255, 0, 0}},
      {"5-bit middle value", 40, 16, {0x7C00, 0x03E0, 0x001F}, 0x10 << 10, {0, 0, 0x84}},
      {"1-bit field on is 255", 40, 16, {0x0800, 0x01FF, 0x0600}, 0x0800 | 0x0200, {85, 0, 255}},
      {"red 9, green 2, blue 4 (alpha bit on top)",
       40,
       16,
       {0x7FC0, 0x0030, 0x000F},
       0x7FC0 | 0x20 | 0x8,
       {0x88, 0xAA, 255}},
      {"red 3, green 10, blue 3",
       40,
       16,
       {0xE000, 0x1FF8, 0x0007},
       0x2000 | 0x1000 | 0x0007,
       {255, 128, 0x24}},
      {"5-6-5 inside a 52-byte header", 52, 16, {0xF800, 0x07E0, 0x001F}, 0xF800, {0, 0, 255}},
      {"5-6-5 inside a 56-byte header", 56, 16, {0xF800, 0x07E0, 0x001F, 0}, 0x07E0, {0, 255, 0}},
      {"32-bit blue-green-red masks reversed",
       40,
       32,
       {0xFF, 0xFF00, 0xFF0000},
       0x112233,
       {0x11, 0x22, 0x33}},
      {"32-bit masks inside a 52-byte header",
       52,
       32,
       {0xFF000000, 0xFF0000, 0xFF00},
       0x11223344,
       {0x33, 0x22, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d;
    d.headerSize = c.headerSize, d.width = 1, d.height = 1, d.bits = c.bits, d.compression = 3;
    d.masks = c.masks;
    for (int k = 0; k < c.bits / 8; ++k) d.pixels.push_back(uint8_t(c.pixel >> (8 * k)));
    d.pixels.resize(4, 0);
    auto r = Read(BmpFile(d));
    ASSERT_FALSE(r->aborting) << r->reason;
    EXPECT_EQ(r->bmp.Pixels(0, 0), c.want);
    EXPECT_EQ(r->mask, nullptr);  // a header shorter than 56 bytes has no alpha mask
  }
}

TEST(BmpReader, LayoutsItCannotDecodeAndHugeClaimsFailWithAReason) {
  const struct {
    const char* name;
    int32_t width, height;
    uint16_t bits;
    uint32_t compression;
    const char* reason;
  } cases[] = {
      {"2 bits per pixel", 4, 1, 2, 0, "this BMP's bit depth and compression are not supported"},
      {"1-bit run-length", 8, 1, 1, 1, "this BMP's bit depth and compression are not supported"},
      {"RLE4 on 8-bit data", 4, 1, 8, 2, "this BMP's bit depth and compression are not supported"},
      {"zero width", 0, 4, 24, 0, "the image has no pixels (width or height 0)"},
      {"32768 x 32768 with 8 bytes of pixels", 32768, 32768, 24, 0, kUnbackedClaimReason},
      {"32768 x 32768 RLE8 with 8 bytes", 32768, 32768, 8, 1, kUnbackedClaimReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d;
    d.width = c.width, d.height = c.height, d.bits = c.bits, d.compression = c.compression;
    if (c.bits <= 8) d.palette.assign(size_t(1) << c.bits, kWhite);
    d.pixels.assign(8, 0);
    auto r = Read(BmpFile(d));
    EXPECT_TRUE(r->aborting);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_TRUE(r->bmp.IsEmpty());
  }
  // A cut-off file of ordinary size still loads what it holds.
  Dib d;
  d.width = 1024, d.height = 1024, d.bits = 24, d.pixels.assign(3 * 1024, 7);
  auto r = Read(BmpFile(d));
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Pixels(5, 1023), (TRGB{7, 7, 7}));
}

TEST(BmpReader, ThirtyTwoBitTransparency) {
  // Rows of two pixels; alphas listed per stored row (the height's sign says the order).
  const struct {
    const char* name;
    uint32_t headerSize;
    uint32_t compression;
    int32_t height;
    std::vector<uint8_t> alphas;
    bool mask;
  } cases[] = {
      {"all zero", 40, 0, 2, {0, 0, 0, 0}, false},
      {"all opaque", 40, 0, 2, {255, 255, 255, 255}, false},
      {"mixed", 40, 0, 2, {0, 255, 128, 255}, true},
      {"mixed, top-down", 40, 0, -2, {0, 255, 128, 255}, true},
      {"masks after a 40-byte header carry no alpha", 40, 3, 2, {0, 255, 128, 255}, false},
      {"v5 bit fields with alpha", 124, 3, 2, {0, 255, 128, 255}, true},
      // The mask is only made at the first row that needs it: the rows before keep their value.
      {"opaque rows, then a mixed one", 40, 0, 3, {255, 255, 255, 255, 0, 128}, true},
      {"opaque rows, then a mixed one, top-down", 40, 0, -3, {255, 255, 255, 255, 0, 128}, true},
      {"clear rows, then opaque ones", 40, 0, 3, {0, 0, 0, 0, 255, 255}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t rows = std::abs(c.height);
    Dib d;
    d.headerSize = c.headerSize, d.width = 2, d.height = c.height, d.bits = 32, d.compression = c.compression;
    if (c.compression == 3) d.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    for (size_t i = 0; i < c.alphas.size(); ++i)
      d.pixels.insert(d.pixels.end(), {uint8_t(10 * i), 20, 30, c.alphas[i]});
    auto r = Read(BmpFile(d));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->bmp.Pixels(1, c.height < 0 ? 0 : rows - 1), (TRGB{10, 20, 30}));
    ASSERT_EQ(r->mask != nullptr, c.mask);
    if (!c.mask) continue;
    // Each alpha sits on its pixel's image row.
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t x = 0; x < 2; ++x)
        EXPECT_EQ(r->mask->GetPixel(x, c.height < 0 ? i : rows - 1 - i), c.alphas[size_t(2 * i + x)])
            << "stored row " << i << " pixel " << x;
  }
}

TEST(BmpReader, SixteenBitAlphaMask) {
  // 4-4-4-4 bit fields in a v5 header: the alpha field becomes the mask, widened like the colours.
  Dib d;
  d.headerSize = 124, d.width = 2, d.height = 1, d.bits = 16, d.compression = 3;
  d.masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
  d.pixels = {0x0F, 0x0F, 0xF0, 0x80};  // blue 15, red 15 with alpha 0; green 15 with alpha 8
  auto r = Read(BmpFile(d));
  ASSERT_FALSE(r->aborting) << r->reason;
  EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{255, 0, 255}));
  EXPECT_EQ(r->bmp.Pixels(1, 0), kGreen);
  ASSERT_NE(r->mask, nullptr);
  EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
  EXPECT_EQ(r->mask->GetPixel(1, 0), 0x88);

  d.headerSize = 40;  // three masks after the header: no alpha field
  d.masks.resize(3);
  r = Read(BmpFile(d));
  ASSERT_FALSE(r->aborting) << r->reason;
  EXPECT_EQ(r->mask, nullptr);
}

TEST(BmpReader, LoadBodyTurnsTheMaskIntoAnAlphaChannel) {
  Dib d;
  d.width = 2, d.height = 1, d.bits = 32;
  d.pixels = {1, 2, 3, 0, 4, 5, 6, 200};
  const Bytes file = BmpFile(d);
  TIEMemoryView s(file.data(), file.size());
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIELoadContext ctx{s, bmp, params, progress, {}};
  LoadBodyBMP(ctx);
  ASSERT_FALSE(aborting);
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(bmp.Alpha(0, 0), 0);
  EXPECT_EQ(bmp.Alpha(1, 0), 200);
  EXPECT_TRUE(params.BMP_HandleTransparency);
}

// Run-length images of 4 x 2 pixels, palette red, green, blue; pixels the data never sets are black.
TEST(BmpReader, RunLengthDecoding) {
  // S: a pixel the data skips or never reaches, which holds index 0 (red) as in the indexed output.
  const TRGB R = kRed, G = kGreen, B = kBlue, K = kBlack, S = kRed;
  const struct {
    const char* name;
    uint16_t bits;
    Bytes data;
    std::vector<TRGB> bottom, top;
  } cases[] = {
      {"runs and end of line", 8, {2, 0, 2, 1, 0, 0, 4, 2, 0, 1}, {R, R, G, G}, {B, B, B, B}},
      {"absolute run of 3 takes 4 bytes", 8, {0, 3, 2, 1, 0, 0xEE, 1, 1, 0, 1}, {B, G, R, G}, {S, S, S, S}},
      {"delta keeps the column", 8, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, {G, S, S, S}, {S, S, S, B}},
      {"runs past the width write the last pixel", 8, {6, 1, 1, 2, 0, 1}, {G, G, G, B}, {S, S, S, S}},
      {"index beyond the palette is black", 8, {1, 9, 1, 2, 0, 1}, {K, B, S, S}, {S, S, S, S}},
      {"delta past the last row stops", 8, {1, 1, 0, 2, 0, 5, 1, 2}, {G, S, S, S}, {S, S, S, S}},
      {"nibble runs alternate", 4, {4, 0x12, 0, 0, 0, 3, 0x20, 0x10, 0, 1}, {G, B, G, B}, {B, R, G, S}},
      {"nibbles beyond the width are dropped", 4, {6, 0x01, 1, 0x22, 0, 1}, {R, G, R, G}, {S, S, S, S}},
      {"nibbles beyond the palette neither write nor advance",
       4,
       {4, 0x13, 0, 1},
       {G, G, S, S},
       {S, S, S, S}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d;
    d.width = 4, d.height = 2, d.bits = c.bits, d.compression = c.bits == 8 ? 1 : 2;
    d.palette = {R, G, B}, d.colorsUsed = 3, d.pixels = c.data;
    auto r = Read(BmpFile(d));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.BMP_Compression, ioBMP_RLE);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(r->bmp.Pixels(x, 1), c.bottom[size_t(x)]) << "bottom " << x;
      EXPECT_EQ(r->bmp.Pixels(x, 0), c.top[size_t(x)]) << "top " << x;
    }
  }
}

TEST(BmpReader, LongRunLengthDataDecodesAcrossTheReadWindow) {
  // Over 200 KB of RLE8 data in commands of every size, so that commands fall across every read boundary;
  // ended by an end-of-bitmap code, or by the end of the file a few bytes into the middle row.
  const int32_t w = 1021, h = 400;
  std::vector<uint8_t> want(size_t(w) * h);
  for (size_t i = 0; i < want.size(); ++i) want[i] = uint8_t((i * 7 + i / 13) % 3);
  Bytes data;
  size_t middleRow = 0;
  uint32_t k = 1;
  for (int32_t y = 0; y < h; ++y) {
    if (y == h / 2) middleRow = data.size();
    uint8_t* row = &want[size_t(y) * w];
    for (int32_t x = 0; x < w;) {
      k = k * 1103515245 + 12345;
      const int32_t n = std::min<int32_t>(w - x, 3 + int32_t((k >> 16) % 253));  // 1 and 2: other codes
      if ((k & 0x8000) && n >= 3) {  // an absolute run (the pixels as they are), padded to a word
        data.push_back(0), data.push_back(uint8_t(n));
        data.insert(data.end(), row + x, row + x + n);
        if (n & 1) data.push_back(0);
      } else {  // an encoded run of the first pixel, which the expected row then holds too
        data.push_back(uint8_t(n)), data.push_back(row[x]);
        std::fill(row + x, row + x + n, row[x]);
      }
      x += n;
    }
    data.push_back(0), data.push_back(0);
  }
  data.push_back(0), data.push_back(1);
  ASSERT_GT(data.size(), size_t(200000));
  const TRGB colours[3] = {kRed, kGreen, kBlue};
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut in the middle row" : "whole");
    Dib d;
    d.width = w, d.height = h, d.bits = 8, d.compression = 1;
    d.palette = {kRed, kGreen, kBlue}, d.colorsUsed = 3, d.pixels = data;
    Bytes file = BmpFile(d);
    if (cut) file.resize(file.size() - data.size() + middleRow + 5);
    auto r = Read(file);
    ASSERT_FALSE(r->aborting) << r->reason;
    const int32_t whole = cut ? h / 2 : h;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const TRGB expect = y < whole ? colours[want[size_t(y) * w + x]] : colours[0];
        if (cut && y == whole) continue;  // the cut row holds what its first few bytes made
        ASSERT_EQ(r->bmp.Pixels(x, h - 1 - y), expect) << x << "," << y;
      }
  }
}

TEST(BmpReader, RunLengthDataIsBoundedByTheBlockSize) {
  // The block ends before the second run: the rest of the stream is not image data.
  Dib d;
  d.width = 2, d.height = 1, d.bits = 8, d.compression = 1, d.palette = {kRed, kGreen}, d.colorsUsed = 2;
  d.pixels = {1, 1, 1, 1, 0, 1};
  Bytes file = BmpFile(d);
  const int64_t block = int64_t(file.size()) - 4;
  file[2] = file[3] = file[4] = file[5] = 0;  // no file size either
  auto r = Read(file, false, false, block);
  EXPECT_EQ(r->bmp.Pixels(0, 0), kGreen);
  EXPECT_EQ(r->bmp.Pixels(1, 0), kRed);  // not reached: index 0
}

TEST(BmpReader, PaletteIndexBeyondThePaletteIsBlack) {
  Dib d = EightBit3x2();
  d.pixels = {0, 200, 7, 0, 3, 2, 1, 0};
  auto r = Read(BmpFile(d));
  EXPECT_EQ(r->bmp.Pixels(0, 1), kRed);
  EXPECT_EQ(r->bmp.Pixels(1, 1), kBlack);
  EXPECT_EQ(r->bmp.Pixels(2, 1), kBlack);
  EXPECT_EQ(r->bmp.Pixels(0, 0), kBlack);
  EXPECT_EQ(r->bmp.Pixels(1, 0), kBlue);
}

TEST(BmpReader, PixelOffsetIntoThePaletteReadsTheRowsAfterIt) {
  auto withOffset = [](Dib d, int32_t offset, size_t gap = 0) {
    Bytes f = BmpFile(d);
    const size_t rows = f.size() - d.pixels.size();
    f.insert(f.begin() + int64_t(rows), gap, 0xEE);
    if (offset < 0) offset = int32_t(rows + gap);
    for (int k = 0; k < 4; ++k) f[10 + size_t(k)] = uint8_t(offset >> (8 * k));
    return f;
  };
  Dib os2 = EightBit3x2();
  os2.headerSize = 12;
  os2.palette.resize(256, kBlack);  // the OS/2 header has no colour count: a full table
  Dib os2Short = EightBit3x2();     // ...or as many entries as fit before the offset
  os2Short.headerSize = 12;
  const struct {
    const char* name;
    Bytes file;
    int warnings;
  } cases[] = {
      {"offset at the end of the header", withOffset(EightBit3x2(), 14 + 40), 1},
      {"OS/2 header, offset at its end", withOffset(os2, 14 + 12), 1},
      {"OS/2 header, offset after a short palette", withOffset(os2Short, 14 + 12 + 3 * 3), 0},
      {"offset after the palette", withOffset(EightBit3x2(), -1), 0},
      {"offset past a gap after the palette", withOffset(EightBit3x2(), -1, 6), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.file);
    ASSERT_FALSE(r->aborting) << r->reason;
    EXPECT_EQ(r->bmp.Pixels(0, 0), kBlue);
    EXPECT_EQ(r->bmp.Pixels(2, 0), kRed);
    EXPECT_EQ(r->bmp.Pixels(1, 1), kGreen);
    EXPECT_EQ(r->params.LoadWarningCount, c.warnings);
  }
}

TEST(BmpReader, NativePixelFormats) {
  {
    Dib d;
    d.width = 3, d.height = 1, d.bits = 4, d.palette = {kRed, kGreen, kBlue}, d.colorsUsed = 3;
    d.pixels = {0x21, 0x00, 0, 0};
    auto r = Read(BmpFile(d), true);
    ASSERT_EQ(r->bmp.PixelFormat(), ie8p);
    EXPECT_EQ(r->bmp.Scanline(0)[0], 2);
    EXPECT_EQ(r->bmp.Scanline(0)[1], 1);
    EXPECT_EQ(r->bmp.Palette(2), kBlue);
    EXPECT_EQ(r->bmp.PaletteUsed(), 16);
  }
  {
    Dib d;
    d.width = 1, d.height = 1, d.bits = 32, d.pixels = {1, 2, 3, 4};
    auto r = Read(BmpFile(d), true);
    ASSERT_EQ(r->bmp.PixelFormat(), ie32RGB);
    EXPECT_EQ(r->bmp.AlphaLocation(), iaRGBA);
    EXPECT_EQ(r->bmp.Pixels_ie32RGB(0, 0), (TRGBA{1, 2, 3, 4}));
  }
  {
    Dib d;
    d.width = 1, d.height = 1, d.bits = 16, d.compression = 3, d.masks = {~0u, ~0u, ~0u};
    d.pixels = {0x34, 0x12, 0, 0};
    auto r = Read(BmpFile(d), true);
    ASSERT_EQ(r->bmp.PixelFormat(), ie16g);
    EXPECT_EQ(r->bmp.Pixels_ie16g(0, 0), 0x1234);
  }
}

TEST(BmpReader, ParamsOnlyFillsTheFieldsWithoutABitmap) {
  Dib d = EightBit3x2();
  d.ppmX = 2835, d.ppmY = 5669;
  auto r = Read(BmpFile(d), false, true);
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->params.Width, 3);
  EXPECT_EQ(r->params.Height, 2);
  EXPECT_EQ(r->params.BitsPerSample, 8);
  EXPECT_EQ(r->params.SamplesPerPixel, 1);
  EXPECT_EQ(r->params.ColorMapCount(), 3);
  EXPECT_EQ(r->params.DpiX(), 72);
  EXPECT_EQ(r->params.DpiY(), 144);
  EXPECT_EQ(r->params.BMP_Version, ioBMP_BM3);
  EXPECT_EQ(r->params.ImageCount(), 1);
}

TEST(BmpReader, DataWithoutFileHeader) {
  const Dib d = EightBit3x2();
  auto r = Read(DibBytes(d), false, false, 0, true);
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Pixels(2, 1), kBlue);

  auto withParams = std::make_unique<Decoded>();
  withParams->params.IsResource = true;
  const Bytes dib = DibBytes(d);
  TIEMemoryView s(dib.data(), dib.size());
  TProgressRec progress;
  progress.Aborting = &withParams->aborting;
  ReadBMPStream(s, &withParams->bmp, withParams->params, progress, withParams->mask);
  ASSERT_FALSE(withParams->aborting);
  EXPECT_EQ(withParams->bmp.Pixels(2, 1), kBlue);
}

TEST(BmpReader, BadHeadersSetAborting) {
  const Bytes good = BmpFile(EightBit3x2());
  auto patch32 = [&](size_t at, uint32_t v) {
    Bytes b = good;
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
    return b;
  };
  Bytes badSignature = good;
  badSignature[0] = 'X';
  Bytes bits33 = good;
  bits33[28] = 33;
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"signature", badSignature},
      {"header larger than the stream", patch32(14, 1u << 20)},
      {"33 bits per pixel", bits33},
      {"negative width", patch32(18, uint32_t(-3))},
      {"most negative height", patch32(22, 0x80000000u)},
      {"over the pixel limit", patch32(18, 1u << 30)},
      {"empty", Bytes{}},
      {"only a file header", Bytes(good.begin(), good.begin() + 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Read(c.file)->aborting);
  }
}

TEST(BmpReader, TruncatedFilesKeepTheRowsRead) {
  // 24-bit, 2 x 3: rows are 8 bytes; cut inside the data, the missing rows read as black. With no pixel
  // byte at all nothing is decoded: that fails.
  Dib d;
  d.width = 2, d.height = 3, d.bits = 24;
  for (int i = 0; i < 3; ++i)
    for (uint8_t v :
         {uint8_t(i + 1), uint8_t(9), uint8_t(9), uint8_t(7), uint8_t(7), uint8_t(7), uint8_t(0), uint8_t(0)})
      d.pixels.push_back(v);
  const Bytes full = BmpFile(d);
  const size_t dataStart = full.size() - d.pixels.size();
  EXPECT_EQ(Read(Bytes(full.begin(), full.begin() + long(dataStart)))->reason,
            "the file holds no pixel data");
  for (size_t cut : {dataStart + 3, dataStart + 5, dataStart + 8, dataStart + 20}) {
    SCOPED_TRACE(cut);
    auto r = Read(Bytes(full.begin(), full.begin() + long(cut)));
    ASSERT_FALSE(r->aborting);
    for (size_t i = 0; i < 3; ++i) {
      const bool got = cut - dataStart >= 8 * i + 3;  // the first pixel of stored row i is in the file
      const TRGB want = got ? TRGB{uint8_t(i + 1), 9, 9} : kBlack;
      EXPECT_EQ(r->bmp.Pixels(0, int32_t(2 - i)), want) << "stored row " << i;
    }
  }
  // Paletted rows past the end read as index 0.
  const Bytes pal = BmpFile(EightBit3x2());
  for (size_t kept : {1, 4}) {
    auto r = Read(Bytes(pal.begin(), pal.end() - long(8 - kept)));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->bmp.Pixels(2, 1), kept >= 3 ? kBlue : kRed);
    EXPECT_EQ(r->bmp.Pixels(2, 0), kRed);
  }
  // Run-length and palette data cut anywhere: no failure, every byte readable.
  Dib rle;
  rle.width = 4, rle.height = 2, rle.bits = 8, rle.compression = 1, rle.palette = {kRed, kGreen};
  rle.pixels = {4, 1, 0, 0, 0, 4, 1, 0, 1, 0, 0, 1};
  const Bytes rleFile = BmpFile(rle);
  for (size_t cut = 0; cut < rleFile.size(); ++cut) {
    auto r = Read(Bytes(rleFile.begin(), rleFile.begin() + long(cut)));
    if (r->aborting) continue;
    std::vector<TRGB> row(size_t(r->bmp.Width()));
    for (int32_t y = 0; y < r->bmp.Height(); ++y) r->bmp.RowToRGB(y, row.data());
  }
}

}  // namespace
}  // namespace lightbox
