#include "formats/gif/gif_reader.h"

#include <gtest/gtest.h>

#include "formats/data_claim.h"
#include "formats/gif/gif_internal.h"
#include "formats/gif/gif_reader.h"
#include "formats/gif/gif_test_util.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using giftest::Bytes;
using giftest::Frame;
using giftest::RGB;

const std::vector<RGB> kColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

struct Read {
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
  std::unique_ptr<TIEMask> mask;
  bool aborting = false;
  std::string reason;
  int32_t frames = -1;
};

Read ReadFrame(const Bytes& data, int index, bool paramsOnly = false, bool native = false) {
  Read r;
  r.params->SetGIF_ImageIndex(index);
  r.params->NativePixelFormat = native;
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  progress.Reason = &r.reason;
  TMemoryStream s(data);
  ReadGIFFrame(s, r.bmp.get(), r.frames, *r.params, progress, r.mask, {.ParamsOnly = paramsOnly});
  return r;
}

giftest::File TwoFrames() {
  giftest::File f;
  f.version = "GIF87z";
  f.width = 6, f.height = 4;
  f.global = kColours;
  f.background = 2;
  Frame a = giftest::Solid(0, 0, 6, 4, 0);
  a.gce = true, a.delay = 7, a.disposal = 1;
  a.commentsBefore = {"first"};
  Frame b = giftest::Solid(1, 2, 3, 2, 1);
  b.local = {{10, 20, 30}, {40, 50, 60}};
  b.interlaced = true;
  b.commentsBefore = {"second", "third"};
  f.frames = {a, b};
  f.trailingComments = {"last"};
  return f;
}

TEST(GifReader, FillsHeaderFrameAndFileWideFields) {
  const Bytes data = giftest::Build(TwoFrames());
  const Read r0 = ReadFrame(data, 0);
  ASSERT_FALSE(r0.aborting);
  const TIOParams& p = *r0.params;
  EXPECT_EQ(r0.frames, 2);
  EXPECT_EQ(p.ImageCount(), 2);
  EXPECT_EQ(p.GIF_ImageCount(), 2);
  EXPECT_EQ(p.GIF_Version, "GIF87z");
  EXPECT_EQ(p.GIF_WinWidth, 6);
  EXPECT_EQ(p.GIF_WinHeight, 4);
  EXPECT_EQ(p.GIF_Background, (TRGB{255, 0, 0}));  // entry 2: blue
  EXPECT_EQ(p.GIF_DelayTime, 7);
  EXPECT_EQ(p.GIF_Action, ioGIF_DontRemove);
  EXPECT_EQ(p.BitsPerSample, 2);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.ColorMapCount(), 4);
  EXPECT_EQ(p.ColorMap()[0], (TRGB{0, 0, 255}));
  EXPECT_EQ(p.GIF_Comments, (std::vector<std::string>{"first", "second", "third", "last"}));
  EXPECT_EQ(r0.bmp->Width(), 6);
  EXPECT_EQ(r0.bmp->PixelFormat(), ie24RGB);
  EXPECT_EQ(r0.bmp->Pixels(5, 3), (TRGB{0, 0, 255}));

  // The graphic control extension of frame 0 does not leak into frame 1; the local table is used.
  const Read r1 = ReadFrame(data, 1);
  ASSERT_FALSE(r1.aborting);
  EXPECT_EQ(r1.params->GIF_DelayTime, 0);
  EXPECT_EQ(r1.params->GIF_Action, ioGIF_None);
  EXPECT_EQ(r1.params->GIF_XPos, 1);
  EXPECT_EQ(r1.params->GIF_YPos, 2);
  EXPECT_TRUE(r1.params->GIF_Interlaced);
  EXPECT_EQ(r1.params->BitsPerSample, 1);
  EXPECT_EQ(r1.bmp->Width(), 3);
  EXPECT_EQ(r1.bmp->Height(), 2);
  EXPECT_EQ(r1.bmp->Pixels(2, 1), (TRGB{60, 50, 40}));

  // Params only: the same fields, no pixels.
  const Read po = ReadFrame(data, 1, true);
  EXPECT_FALSE(po.aborting);
  EXPECT_TRUE(po.bmp->IsEmpty());
  EXPECT_EQ(po.params->Width, 3);
  EXPECT_EQ(po.params->ColorMapCount(), 2);
}

TEST(GifReader, PixelFormatFollowsThePaletteAndTheNativeSetting) {
  struct Case {
    const char* name;
    std::vector<RGB> table;
    bool native;
    TIEPixelFormat format;
  };
  const Case cases[] = {
      {"black then white is bilevel", {{0, 0, 0}, {255, 255, 255}}, false, ie1g},
      {"white then black is colour", {{255, 255, 255}, {0, 0, 0}}, false, ie24RGB},
      {"white then black, native", {{255, 255, 255}, {0, 0, 0}}, true, ie8p},
      {"four colours, native", kColours, true, ie8p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    giftest::File f;
    f.width = 9, f.height = 2;
    f.global = c.table;
    Frame fr = giftest::Solid(0, 0, 9, 2, 0);
    fr.pixels[8] = 1;  // the ninth pixel of row 0
    fr.pixels[9] = 1;
    f.frames = {fr};
    const Read r = ReadFrame(giftest::Build(f), 0, false, c.native);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bmp->PixelFormat(), c.format);
    auto colour = [&](int i) { return TRGB{c.table[i][2], c.table[i][1], c.table[i][0]}; };
    for (int x = 0; x < 9; ++x) EXPECT_EQ(r.bmp->Pixels(x, 0), colour(x == 8 ? 1 : 0)) << x;
    EXPECT_EQ(r.bmp->Pixels(0, 1), colour(1));
    if (c.format == ie8p) {
      EXPECT_EQ(r.bmp->PaletteUsed(), 1 << giftest::TableBits(c.table.size()));
    }
  }
}

TEST(GifReader, TransparencyMaskOnlyWhenAPixelIsTransparent) {
  giftest::File f;
  f.width = 4, f.height = 3;
  f.global = kColours;
  Frame fr = giftest::Solid(0, 0, 4, 3, 1);
  fr.gce = true;
  fr.transparent = 3;
  fr.pixels[5] = 3;  // (1, 1)
  f.frames = {fr};
  Read r = ReadFrame(giftest::Build(f), 0);
  ASSERT_FALSE(r.aborting);
  ASSERT_TRUE(r.mask);
  EXPECT_TRUE(r.params->GIF_FlagTranspColor);
  EXPECT_EQ(r.params->GIF_TranspColor, (TRGB{0, 255, 255}));
  EXPECT_EQ(r.mask->GetPixel(1, 1), 0);
  EXPECT_EQ(r.mask->GetPixel(0, 0), 255);
  EXPECT_EQ(r.mask->GetPixel(3, 2), 255);

  f.frames[0].pixels[5] = 1;
  r = ReadFrame(giftest::Build(f), 0);
  EXPECT_FALSE(r.aborting);
  EXPECT_FALSE(r.mask);
  EXPECT_TRUE(r.params->GIF_FlagTranspColor);
}

TEST(GifReader, BadFilesFailCleanly) {
  auto withFrame = [](Frame fr, int w = 4, int h = 4) {
    giftest::File f;
    f.width = w, f.height = h;
    f.global = kColours;
    f.frames = {fr};
    return giftest::Build(f);
  };
  Frame badCodes = giftest::Solid(0, 0, 4, 4, 0);
  badCodes.rawData = {1, 2, 0x44, 0x00, 0};  // minimum code size 1
  Frame bomb = giftest::Solid(0, 0, 1, 1, 0);
  bomb.w = 65001;  // tiny data, huge side
  Bytes bombFile = withFrame(bomb);
  Frame noPixels = giftest::Solid(0, 0, 4, 4, 0);
  noPixels.rawData = {2, 1, 0x2C, 0};  // clear, then end: codes that give no pixel
  Bytes tableOnly = withFrame(giftest::Solid(0, 0, 1, 1, 0));
  tableOnly.resize(13 + 12);
  struct Case {
    const char* name;
    Bytes data;
    int index;
  };
  const Case cases[] = {
      {"not a GIF", Bytes{'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0x3B}, 0},
      {"ends inside the header", Bytes{'G', 'I', 'F', '8', '9'}, 0},
      {"ends right after the global table", tableOnly, 0},
      {"bad code size", withFrame(badCodes), 0},
      {"zero-area frame", withFrame(giftest::Solid(0, 0, 0, 3, 0)), 0},
      {"index beyond the last frame", withFrame(giftest::Solid(0, 0, 2, 2, 0)), 1},
      {"size guard", bombFile, 0},
      {"no pixel decoded", withFrame(noPixels), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadFrame(c.data, c.index);
    EXPECT_TRUE(r.aborting);
    EXPECT_FALSE(r.mask);
  }
  // The zero-area frame still counts, so the file's count is whole.
  EXPECT_EQ(ReadFrame(withFrame(giftest::Solid(0, 0, 0, 3, 0)), 0).params->ImageCount(), 1);
}

TEST(GifReader, FramesFarLargerThanTheirDataAreRefusedBeforeAllocating) {
  // A 30000 x 30000 frame (1 byte under the side guard's reach) whose code stream is a few bytes.
  giftest::File f;
  f.width = 30000, f.height = 30000;
  f.global = kColours;
  Frame big = giftest::Solid(0, 0, 1, 1, 0);
  big.w = big.h = 30000;
  f.frames = {big};
  const Read r = ReadFrame(giftest::Build(f), 0);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.reason, kUnbackedClaimReason);
  EXPECT_TRUE(r.bmp->IsEmpty());
  // The bound is the most LZW can produce: a code stream that fills a frame is never refused.
  EXPECT_GE(gif::MaxLZWOutput(3, 2), 6);
  EXPECT_GE(gif::MaxLZWOutput(6000, 8), int64_t(4096) * 4097 / 2);
}

TEST(GifReader, TruncatedFilesNeverCrashAndKeepDecodedRows) {
  giftest::File f = TwoFrames();
  f.frames[0] = giftest::Solid(0, 0, 6, 4, 3);
  f.frames[0].pixels = Bytes(24, 3);
  for (int i = 0; i < 6; ++i) f.frames[0].pixels[size_t(i)] = uint8_t(i % 4);
  const Bytes data = giftest::Build(f);
  for (size_t cut = 0; cut < data.size(); ++cut) {
    const Bytes part(data.begin(), data.begin() + std::ptrdiff_t(cut));
    for (int index : {0, 1}) {
      const Read r = ReadFrame(part, index);
      if (r.aborting)
        EXPECT_FALSE(r.reason.empty()) << cut;
      else
        EXPECT_FALSE(r.bmp->IsEmpty()) << cut;
    }
    TMemoryStream ps(part);
    EXPECT_LE(CountGIFFrames(ps), 2);
  }
}

TEST(GifReader, CountsFramesFromTheBlocks) {
  const Bytes data = giftest::Build(TwoFrames());
  TMemoryStream s(data);
  EXPECT_EQ(CountGIFFrames(s), 2);
  EXPECT_EQ(s.Position(), 0);
  const std::string notGif = "GIT89a not an image";
  TMemoryStream text(notGif.data(), notGif.size());
  EXPECT_EQ(CountGIFFrames(text), 0);
  // A frame whose data runs past the end still counts.
  TMemoryStream cut(Bytes(data.begin(), data.end() - 8));
  EXPECT_EQ(CountGIFFrames(cut), 2);
}

TEST(GifReader, ParamsBodyFillsParamsWithoutPixels) {
  const Bytes data = giftest::Build(TwoFrames());
  TMemoryStream s(data);
  TIOParams p;
  p.SetGIF_ImageIndex(1);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  ParamsBodyGIF(s, p, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.ImageCount(), 2);
}

}  // namespace
}  // namespace lightbox
