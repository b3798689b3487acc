#include <gtest/gtest.h>
#include <zlib.h>

#include "formats/bmp/bmp_reader.h"
#include "formats/bmp/dib_fixtures.h"
#include "formats/bmp/icon_probe.h"
#include "formats/data_claim.h"
#include "formats/png/png_reader.h"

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

enum class Kind { Icon, Cursor };

struct ReadArgs {
  int index = 0;
  bool paramsOnly = false, resource = false;
  TRGB background = kWhite;
  TIconCornerImages corners = TIconCornerImages::Keep;
};

std::unique_ptr<Decoded> Read(Kind kind, const Bytes& file, const ReadArgs& a = {}) {
  auto d = std::make_unique<Decoded>();
  d->params.SetImageIndex(a.index);
  d->params.IsResource = a.resource;
  d->params.ICO_Background = d->params.CUR_Background = a.background;
  TIEMemoryView s(file.data(), file.size());
  TProgressRec progress;
  progress.Aborting = &d->aborting;
  progress.Reason = &d->reason;
  TIEBitmap* target = a.paramsOnly ? nullptr : &d->bmp;
  const TIconReadOptions o{.ParamsOnly = a.paramsOnly, .CornerImages = a.corners};
  if (kind == Kind::Icon) {
    ReadICOStream(s, target, d->params, progress, d->mask, o);
  } else {
    ReadCURStream(s, target, d->params, progress, d->mask, o);
  }
  return d;
}

// A 2 x 2 image of each depth. Pixel (0, top) is transparent (AND bit set) with colour bits / index 1;
// pixel (1, top) is transparent with index 0; the bottom row is opaque, index 1 then 0.
Bytes TwoByTwo(uint16_t bits) {
  const std::vector<TRGB> palette = {kRed, kBlue};
  Bytes color;
  auto row = [&](uint8_t first, uint8_t second) {
    switch (bits) {
      case 1:
        color.insert(color.end(), {uint8_t(first << 7 | second << 6), 0, 0, 0});
        break;
      case 4:
        color.insert(color.end(), {uint8_t(first << 4 | second), 0, 0, 0});
        break;
      case 8:
        color.insert(color.end(), {first, second, 0, 0});
        break;
      case 24:
        for (uint8_t v : {first, second}) color.insert(color.end(), {v ? uint8_t(255) : uint8_t(0), 0, 0});
        color.insert(color.end(), {0, 0});
        break;
      case 32:
        for (uint8_t v : {first, second}) color.insert(color.end(), {v ? uint8_t(255) : uint8_t(0), 0, 0, 0});
        break;
    }
  };
  row(1, 0);  // bottom (stored first)
  row(1, 0);  // top
  const Bytes andRows = {0, 0, 0, 0, 0xC0, 0, 0, 0};
  std::vector<TRGB> pal;
  if (bits <= 8) pal.assign(size_t(1) << bits, kBlack), pal[0] = palette[0], pal[1] = palette[1];
  return IconDib(2, 2, bits, pal, color, andRows);
}

TEST(IcoReader, EveryDepthWithItsAndMask) {
  const struct {
    uint16_t bits;
    TIEPixelFormat format;
    TRGB opaqueIndex1, opaqueIndex0;
    int32_t bitsPerSample, samplesPerPixel;
  } cases[] = {
      {1, ie1g, kWhite, kBlack, 1, 1},    {4, ie24RGB, kBlue, kRed, 4, 1},    {8, ie24RGB, kBlue, kRed, 8, 1},
      {24, ie24RGB, kBlue, kBlack, 8, 3}, {32, ie24RGB, kBlue, kBlack, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    IconEntry e;
    e.width = 2, e.height = 2, e.bitsOrHotY = c.bits, e.data = TwoByTwo(c.bits);
    auto r = Read(Kind::Icon, IconFile(1, {e}), {.background = kGreen});
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.ICO_Format, ieifICO);
    EXPECT_EQ(r->params.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(r->params.SamplesPerPixel, c.samplesPerPixel);
    ASSERT_EQ(r->bmp.PixelFormat(), c.format);
    EXPECT_EQ(r->bmp.Pixels(0, 1), c.opaqueIndex1);
    EXPECT_EQ(r->bmp.Pixels(1, 1), c.opaqueIndex0);
    if (c.bits == 4 || c.bits == 8) {
      EXPECT_EQ(r->bmp.Pixels(0, 0), kGreen);  // transparent: the background
    }
    ASSERT_NE(r->mask, nullptr);
    EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
    EXPECT_EQ(r->mask->GetPixel(1, 0), 0);
    EXPECT_EQ(r->mask->GetPixel(0, 1), 255);
  }
}

TEST(IcoReader, OneBitOnWhiteShowsScreenInversionBlack) {
  IconEntry e;
  e.width = 2, e.height = 2, e.bitsOrHotY = 1, e.data = TwoByTwo(1);
  auto white = Read(Kind::Icon, IconFile(1, {e}), {.background = kWhite});
  EXPECT_EQ(white->bmp.Pixels(0, 0), kBlack);  // colour bit set under a set AND bit
  EXPECT_EQ(white->bmp.Pixels(1, 0), kWhite);  // plain transparent
  auto other = Read(Kind::Icon, IconFile(1, {e}), {.background = kRed});
  EXPECT_EQ(other->bmp.Pixels(0, 0), kWhite);
  EXPECT_EQ(other->bmp.Pixels(1, 0), kBlack);
}

TEST(IcoReader, ThirtyTwoBitWithoutAlphaUsesTheAndRows) {
  IconEntry e;
  e.width = 2, e.height = 2, e.bitsOrHotY = 32, e.data = TwoByTwo(32);
  auto r = Read(Kind::Icon, IconFile(1, {e}));
  ASSERT_NE(r->mask, nullptr);
  EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
  EXPECT_EQ(r->mask->GetPixel(0, 1), 255);

  // With real alpha bytes the AND rows are not consulted; a fully opaque icon returns no mask.
  Bytes withAlpha = e.data;
  for (size_t i = 40 + 3; i < 40 + 16; i += 4) withAlpha[i] = 255;
  e.data = withAlpha;
  EXPECT_EQ(Read(Kind::Icon, IconFile(1, {e}))->mask, nullptr);
}

TEST(IcoReader, DirectorySelectsTheEntry) {
  IconEntry small, big;
  small.width = small.height = 2, small.bitsOrHotY = 8, small.data = TwoByTwo(8);
  big.width = big.height = 0, big.bitsOrHotY = 24;  // 0 means 256: the size comes from the header
  big.data = IconDib(256, 256, 24, {}, Bytes(256 * 256 * 3, 0x40), Bytes(256 * 32, 0));
  const Bytes file = IconFile(1, {small, big});
  auto r = Read(Kind::Icon, file, {.index = 1});
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.ImageCount(), 2);
  EXPECT_EQ(r->bmp.Width(), 256);
  EXPECT_EQ(r->bmp.Height(), 256);
  EXPECT_EQ(r->params.ICO_Sizes[0].cx, 2);
  EXPECT_EQ(r->params.ICO_Sizes[1].cx, 256);
  EXPECT_EQ(r->params.ICO_BitCount[1], 24);
  EXPECT_EQ(r->bmp.Pixels(7, 9), (TRGB{0x40, 0x40, 0x40}));

  for (int bad : {-1, 2}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Read(Kind::Icon, file, {.index = bad})->aborting);
  }
}

TEST(IcoReader, BadDirectoriesSetAborting) {
  IconEntry e;
  e.width = 2, e.height = 2, e.bitsOrHotY = 8, e.data = TwoByTwo(8);
  Bytes inconsistent = IconFile(1, {e});
  inconsistent[6 + 1] = 3;  // height differs from width...
  inconsistent[6 + 3] = 1;  // ...while the reserved byte is set
  Bytes nearTheEnd = IconFile(1, {e});
  const uint32_t lateOffset = uint32_t(nearTheEnd.size() - 40);
  for (int k = 0; k < 4; ++k) nearTheEnd[6 + 12 + size_t(k)] = uint8_t(lateOffset >> (8 * k));
  Bytes noDepth = IconFile(1, {e});
  noDepth[6 + 6] = 0;    // entry bits
  noDepth[22 + 14] = 0;  // header bits
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {{"inconsistent entry", inconsistent},
               {"image data too close to the end", nearTheEnd},
               {"no bit depth anywhere", noDepth},
               {"short header", Bytes{0, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Read(Kind::Icon, c.file)->aborting);
  }
}

TEST(IcoReader, CountAndHugeClaimsAreCheckedAgainstTheFile) {
  IconEntry e;
  e.width = 2, e.height = 2, e.bitsOrHotY = 8, e.data = TwoByTwo(8);
  Bytes file = IconFile(1, {e, e});
  {
    TIEMemoryView s(file.data(), file.size());
    EXPECT_EQ(CountIconImages(s), 2);
  }
  // More images announced than the directory holds (5, and 65535): the entries that are there count and
  // open, with a warning; the next index does not.
  for (uint16_t announced : {5, 65535}) {
    SCOPED_TRACE(announced);
    file[4] = uint8_t(announced), file[5] = uint8_t(announced >> 8);
    TIEMemoryView s(file.data(), file.size());
    EXPECT_EQ(CountIconImages(s), 2);
    for (Kind kind : {Kind::Icon, Kind::Cursor}) {
      Bytes typed = file;
      typed[2] = kind == Kind::Icon ? 1 : 2;
      auto r = Read(kind, typed, {.index = 1});
      ASSERT_FALSE(r->aborting) << r->reason;
      EXPECT_EQ(r->params.ImageCount(), 2);
      EXPECT_EQ(r->bmp.Width(), 2);
      EXPECT_EQ(r->params.LoadWarningCount, 1);
      EXPECT_TRUE(Read(kind, typed, {.index = 2})->aborting);
    }
  }
  // An entry whose data offset points back into the directory ends it there.
  Bytes overlapping = IconFile(1, {e, e, e});
  overlapping[4] = 3;
  const uint32_t early = 6 + 16 * 2;  // where the third entry is
  for (int k = 0; k < 4; ++k) overlapping[6 + 12 + size_t(k)] = uint8_t(early >> (8 * k));
  {
    TIEMemoryView s(overlapping.data(), overlapping.size());
    EXPECT_EQ(CountIconImages(s), 2);
  }
  // An entry whose header claims 32768 x 32768 at 32 bits over a few bytes of rows (cursors take their
  // size from the directory's bytes).
  IconEntry big;
  big.bitsOrHotY = 32;
  big.data = IconDib(32768, 32768, 32, {}, Bytes(64, 0), {});
  auto r = Read(Kind::Icon, IconFile(1, {big}));
  EXPECT_TRUE(r->aborting);
  EXPECT_EQ(r->reason, kUnbackedClaimReason);
  EXPECT_TRUE(r->bmp.IsEmpty());
}

TEST(IcoReader, FourBitIconOfWidthThree) {
  const std::vector<TRGB> pal = {kRed,   kGreen, kBlue,  kWhite, kBlack, kBlack, kBlack, kBlack,
                                 kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack};
  IconEntry e;
  e.width = 3, e.height = 1, e.bitsOrHotY = 4;
  e.data = IconDib(3, 1, 4, pal, {0x12, 0x33, 0, 0}, {0, 0, 0, 0});
  auto r = Read(Kind::Icon, IconFile(1, {e}));
  ASSERT_EQ(r->bmp.Width(), 3);
  EXPECT_EQ(r->bmp.Pixels(0, 0), kGreen);
  EXPECT_EQ(r->bmp.Pixels(1, 0), kBlue);
  EXPECT_EQ(r->bmp.Pixels(2, 0), kWhite);
}

TEST(IcoReader, PlainBitmapNamedAsIcon) {
  Dib d;
  d.width = 1, d.height = 1, d.bits = 24, d.pixels = {1, 2, 3, 0};
  auto r = Read(Kind::Icon, BmpFile(d));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{1, 2, 3}));
}

TEST(IcoReader, ResourceFormHasNoDirectory) {
  auto r = Read(Kind::Icon, TwoByTwo(8), {.resource = true});
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->bmp.Width(), 2);
  EXPECT_EQ(r->bmp.Height(), 2);
  EXPECT_EQ(r->params.ICO_Sizes[0].cy, 2);

  Bytes cursor = {3, 0, 4, 0};
  const Bytes dib = TwoByTwo(1);
  cursor.insert(cursor.end(), dib.begin(), dib.end());
  auto c = Read(Kind::Cursor, cursor, {.resource = true});
  ASSERT_FALSE(c->aborting);
  EXPECT_EQ(c->params.CUR_XHotSpot, 3);
  EXPECT_EQ(c->params.CUR_YHotSpot, 4);
  EXPECT_EQ(c->bmp.Height(), 2);
}

TEST(IcoReader, UnsupportedDepthInNativeFormatRaises) {
  IconEntry e;
  e.width = e.height = 1, e.bitsOrHotY = 16;
  e.data = IconDib(1, 1, 16, {}, {0, 0, 0, 0}, {0, 0, 0, 0});
  const Bytes file = IconFile(1, {e});
  TIEMemoryView s(file.data(), file.size());
  TIEBitmap bmp;
  TIOParams params;
  params.NativePixelFormat = true;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  EXPECT_THROW(ReadICOStream(s, &bmp, params, progress, mask), EIEException);
}

TEST(IcoReader, CornerContentIn256PixelIconsUnderIconMode) {
  // 256 x 256, 32-bit, opaque only in the top-left 8 x 8 square.
  Bytes color(size_t(256) * 256 * 4, 0);
  for (int y = 256 - 8; y < 256; ++y)
    for (int x = 0; x < 8; ++x) color[(size_t(y) * 256 + size_t(x)) * 4 + 3] = 255;
  IconEntry e;
  e.bitsOrHotY = 32, e.data = IconDib(256, 256, 32, {}, color, {});
  const Bytes file = IconFile(1, {e});
  EXPECT_FALSE(Read(Kind::Icon, file, {.corners = TIconCornerImages::Keep})->aborting);
  EXPECT_TRUE(Read(Kind::Icon, file, {.corners = TIconCornerImages::Refuse})->aborting);
  auto cropped = Read(Kind::Icon, file, {.corners = TIconCornerImages::Crop});
  ASSERT_FALSE(cropped->aborting);
  EXPECT_EQ(cropped->bmp.Width(), 8);
  EXPECT_EQ(cropped->bmp.Height(), 8);
}

TEST(CurReader, DepthHotSpotAndMask) {
  for (uint16_t bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    IconEntry e;
    e.width = e.height = 2, e.planesOrHotX = 1, e.bitsOrHotY = 2, e.data = TwoByTwo(bits);
    auto r = Read(Kind::Cursor, IconFile(2, {e}));
    ASSERT_FALSE(r->aborting);
    EXPECT_EQ(r->params.BitsPerSample, bits);
    EXPECT_EQ(r->params.SamplesPerPixel, 1);
    EXPECT_EQ(r->params.CUR_XHotSpot, 1);
    EXPECT_EQ(r->params.CUR_YHotSpot, 2);
    ASSERT_EQ(r->bmp.PixelFormat(), bits == 1 ? ie1g : ie24RGB);
    ASSERT_NE(r->mask, nullptr);
    EXPECT_EQ(r->mask->GetPixel(0, 0), 0);
  }
}

TEST(CurReader, OpaqueCursorStillReturnsAMask) {
  IconEntry e;
  e.width = e.height = 1, e.data = IconDib(1, 1, 24, {}, {1, 2, 3, 0}, {0, 0, 0, 0});
  auto r = Read(Kind::Cursor, IconFile(2, {e}));
  ASSERT_NE(r->mask, nullptr);
  EXPECT_EQ(r->mask->GetPixel(0, 0), 255);
}

TEST(CurReader, FrameOutOfRangeIsAFailedLoad) {
  IconEntry e;
  e.width = e.height = 2, e.data = TwoByTwo(8);
  const Bytes file = IconFile(2, {e});
  for (int bad : {-1, 1, 7}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Read(Kind::Cursor, file, {.index = bad})->aborting);
  }
}

TEST(CurReader, ParamsOnly) {
  IconEntry e;
  e.width = e.height = 2, e.colorCount = 2, e.planesOrHotX = 5, e.data = TwoByTwo(1);
  auto r = Read(Kind::Cursor, IconFile(2, {e, e}), {.index = 1, .paramsOnly = true});
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.ImageCount(), 2);
  EXPECT_EQ(r->params.Width, 2);
  EXPECT_EQ(r->params.ColorMapCount(), 2);
  EXPECT_EQ(r->params.CUR_XHotSpot, 5);
}

TEST(IcoReader, TruncatedFilesNeverCrash) {
  IconEntry a, b;
  a.width = a.height = 2, a.bitsOrHotY = 8, a.data = TwoByTwo(8);
  b.width = b.height = 2, b.bitsOrHotY = 32, b.data = TwoByTwo(32);
  const Bytes file = IconFile(1, {a, b});
  for (size_t cut = 0; cut <= file.size(); ++cut) {
    for (int index : {0, 1}) {
      for (Kind kind : {Kind::Icon, Kind::Cursor}) {
        auto r = Read(kind, Bytes(file.begin(), file.begin() + long(cut)), {.index = index});
        if (r->aborting) {
          EXPECT_FALSE(r->reason.empty()) << "cut at " << cut;
          continue;
        }
        std::vector<TRGB> row(size_t(r->bmp.Width()));
        for (int32_t y = 0; y < r->bmp.Height(); ++y) r->bmp.RowToRGB(y, row.data());
      }
    }
  }
}

// A 1x1 gray PNG, built here.
Bytes TinyPng(uint8_t gray) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, Bytes body) {
    const uint32_t n = uint32_t(body.size());
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(n >> (8 * k)));
    Bytes tb(type, type + 4);
    tb.insert(tb.end(), body.begin(), body.end());
    out.insert(out.end(), tb.begin(), tb.end());
    const uLong c = crc32(0, tb.data(), uInt(tb.size()));
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(c >> (8 * k)));
  };
  chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  const uint8_t raw[2] = {0, gray};
  uLongf len = compressBound(2);
  Bytes z(len);
  compress(z.data(), &len, raw, 2);
  z.resize(len);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

TEST(IcoReader, PngEntryGoesThroughThePngReader) {
  {
    const Bytes png = TinyPng(0x80);
    TIEMemoryView s(png.data(), png.size());
    TIEBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodePngStream(s, &bmp, params, progress, false);
    if (aborting || bmp.Width() != 1) GTEST_SKIP() << "the PNG reader is not available yet";
  }
  IconEntry dib, png;
  dib.width = dib.height = 2, dib.bitsOrHotY = 8, dib.data = TwoByTwo(8);
  png.width = png.height = 1, png.bitsOrHotY = 32, png.data = TinyPng(0x80);
  png.data.resize(png.data.size() + 40, 0);  // room for the header-sized peek at any entry
  const Bytes file = IconFile(1, {dib, png});
  auto r = Read(Kind::Icon, file, {.index = 1});
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.ICO_Format, ieifPNG);
  EXPECT_EQ(r->params.ImageCount(), 2);
  EXPECT_EQ(r->bmp.Pixels(0, 0), (TRGB{0x80, 0x80, 0x80}));
  auto params = Read(Kind::Icon, file, {.index = 1, .paramsOnly = true});
  EXPECT_FALSE(params->aborting);
  EXPECT_EQ(params->params.ICO_Format, ieifPNG);
}

}  // namespace
}  // namespace lightbox
