#include "formats/gif/gif_compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "formats/gif/gif_reader.h"
#include "formats/gif/gif_strip.h"
#include "formats/gif/gif_test_util.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using giftest::Bytes;
using giftest::Frame;
using giftest::RGB;

// Index 0 red, 1 green, 2 blue (the background), 3 yellow.
const std::vector<RGB> kColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kYellow{0, 255, 255};

struct Loaded {
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
  bool aborting = false;
  int count = 0;

  TRGB At(int x, int y) const { return bmp->Pixels(x, y); }
  int Alpha(int x, int y) const {
    const TIEBitmap* a = bmp->AlphaChannelOpt();
    return a ? a->Scanline(y)[x] : 255;
  }
};

Loaded LoadFrom(TStream& s, int index, TIEGIFFrameCaching caching = iefcNever, const std::string& name = "",
                bool native = false) {
  Loaded r;
  r.params->SetImageIndex(index);
  r.params->NativePixelFormat = native;
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  TIELoadContext ctx{s, *r.bmp, *r.params, progress, name};
  ctx.GIFFrameCaching = caching;
  r.count = LoadBodyGIF(ctx);
  return r;
}

Loaded Load(const Bytes& data, int index, TIEGIFFrameCaching caching = iefcNever, bool native = false) {
  TMemoryStream s(data);
  return LoadFrom(s, index, caching, "", native);
}

giftest::File Screen(int w, int h) {
  giftest::File f;
  f.width = w, f.height = h;
  f.global = kColours;
  f.background = 2;
  return f;
}

Frame WithGce(Frame fr, int disposal, int transparent = -1, int delay = 0) {
  fr.gce = true;
  fr.disposal = disposal;
  fr.transparent = transparent;
  fr.delay = delay;
  return fr;
}

// 4x4 screen: a red full frame, a green 2x2 at (1,1) with the given disposal, then a 1x1 yellow at (3,3).
Bytes ThreeFrames(int secondDisposal, int firstDisposal = ioGIF_None) {
  giftest::File f = Screen(4, 4);
  f.frames = {WithGce(giftest::Solid(0, 0, 4, 4, 0), firstDisposal),
              WithGce(giftest::Solid(1, 1, 2, 2, 1), secondDisposal), giftest::Solid(3, 3, 1, 1, 3)};
  return giftest::Build(f);
}

TEST(GifCompose, DisposalOfThePreviousFrame) {
  struct Case {
    const char* name;
    int disposal;
    TRGB inside;  // (1,1) once frame 2 is drawn
    int alpha;
  };
  const Case cases[] = {
      {"none keeps it", ioGIF_None, kGreen, 255},
      {"do not remove keeps it", ioGIF_DontRemove, kGreen, 255},
      {"undefined value 5 acts as none", 5, kGreen, 255},
      {"background clears to transparent background", ioGIF_DrawBackground, kBlue, 0},
      {"restore previous brings frame 0 back", ioGIF_RestorePrev, kRed, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = ThreeFrames(c.disposal);
    const Loaded one = Load(data, 1);
    ASSERT_FALSE(one.aborting);
    EXPECT_EQ(one.At(1, 1), kGreen);
    EXPECT_EQ(one.At(0, 0), kRed);
    const Loaded two = Load(data, 2);
    ASSERT_FALSE(two.aborting);
    EXPECT_EQ(two.count, 3);
    EXPECT_EQ(two.bmp->Width(), 4);
    EXPECT_EQ(two.bmp->PixelFormat(), ie24RGB);
    EXPECT_EQ(two.At(1, 1), c.inside);
    EXPECT_EQ(two.At(2, 2), c.inside);
    EXPECT_EQ(two.Alpha(1, 1), c.alpha);
    EXPECT_EQ(two.At(0, 0), kRed);
    EXPECT_EQ(two.Alpha(0, 0), 255);
    EXPECT_EQ(two.At(3, 3), kYellow);
    EXPECT_EQ(two.params->GIF_Action, ioGIF_DrawBackground);
    EXPECT_EQ(two.params->GIF_XPos, 0);
  }
}

TEST(GifCompose, TinyFramesOnAHugeScreenAreRefused) {
  // 170 frames of one pixel on a 32768 x 32768 screen: the composite would be 4 GB of background.
  giftest::File f = Screen(32768, 32768);
  for (int i = 0; i < 170; ++i) f.frames.push_back(giftest::Solid(i, 0, 1, 1, 1));
  const Bytes data = giftest::Build(f);
  for (int index : {0, 5}) {
    const Loaded r = Load(data, index);
    EXPECT_TRUE(r.aborting);
    EXPECT_TRUE(r.bmp->IsEmpty());
  }
  // A screen its frames cover still composes.
  giftest::File ok = Screen(4, 4);
  ok.frames = {giftest::Solid(0, 0, 4, 4, 0), giftest::Solid(1, 1, 1, 1, 1)};
  EXPECT_FALSE(Load(giftest::Build(ok), 1).aborting);
}

TEST(GifCompose, BackgroundStaysTransparentUntilCovered) {
  giftest::File f = Screen(4, 1);
  f.frames = {WithGce(giftest::Solid(0, 0, 4, 1, 0), ioGIF_DrawBackground), giftest::Solid(0, 0, 2, 1, 1)};
  const Loaded r = Load(giftest::Build(f), 1);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.At(0, 0), kGreen);
  EXPECT_EQ(r.Alpha(0, 0), 255);
  EXPECT_EQ(r.At(3, 0), kBlue);
  EXPECT_EQ(r.Alpha(3, 0), 0);
}

TEST(GifCompose, RestorePreviousTwiceInARowShowsNeither) {
  giftest::File f = Screen(3, 1);
  f.frames = {giftest::Solid(0, 0, 3, 1, 0), WithGce(giftest::Solid(0, 0, 1, 1, 1), ioGIF_RestorePrev),
              WithGce(giftest::Solid(1, 0, 1, 1, 3), ioGIF_RestorePrev), giftest::Solid(2, 0, 1, 1, 1)};
  const Bytes data = giftest::Build(f);
  const Loaded r = Load(data, 3);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.At(0, 0), kRed);
  EXPECT_EQ(r.At(1, 0), kRed);
  EXPECT_EQ(r.At(2, 0), kGreen);
  // Restore-previous on the first frame goes back to the background.
  f.frames = {WithGce(giftest::Solid(0, 0, 3, 1, 0), ioGIF_RestorePrev), giftest::Solid(2, 0, 1, 1, 1)};
  const Loaded first = Load(giftest::Build(f), 1);
  EXPECT_EQ(first.At(0, 0), kBlue);
  EXPECT_EQ(first.At(2, 0), kGreen);
}

TEST(GifCompose, RestorePreviousBringsBackColourAndTransparencyOfItsArea) {
  // Frame 0 is disposed to the transparent background; frame 1 (restore previous) covers part of it.
  giftest::File f = Screen(4, 1);
  f.frames = {WithGce(giftest::Solid(0, 0, 2, 1, 0), ioGIF_DrawBackground),
              WithGce(giftest::Solid(1, 0, 2, 1, 1), ioGIF_RestorePrev), giftest::Solid(3, 0, 1, 1, 3)};
  const Loaded r = Load(giftest::Build(f), 2);
  ASSERT_FALSE(r.aborting);
  for (int x : {0, 1}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(r.At(x, 0), kBlue);
    EXPECT_EQ(r.Alpha(x, 0), 0);
  }
  // Never covered before frame 1: the opaque background again.
  EXPECT_EQ(r.At(2, 0), kBlue);
  EXPECT_EQ(r.Alpha(2, 0), 255);
  EXPECT_EQ(r.At(3, 0), kYellow);
  EXPECT_EQ(r.Alpha(3, 0), 255);
}

TEST(GifCompose, TransparentPixelsLeaveTheCanvas) {
  giftest::File f = Screen(3, 1);
  Frame over = WithGce(giftest::Solid(0, 0, 3, 1, 1), ioGIF_None, 3);
  over.pixels[1] = 3;
  f.frames = {giftest::Solid(0, 0, 3, 1, 0), over};
  const Loaded r = Load(giftest::Build(f), 1);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.At(0, 0), kGreen);
  EXPECT_EQ(r.At(1, 0), kRed);
  EXPECT_EQ(r.Alpha(1, 0), 255);
  EXPECT_TRUE(r.params->GIF_FlagTranspColor);
}

TEST(GifCompose, CanvasGrowsForLargeFramesAndClipsOffsetOnes) {
  giftest::File f = Screen(2, 2);
  f.frames = {giftest::Solid(0, 0, 2, 2, 0), giftest::Solid(0, 0, 5, 3, 1), giftest::Solid(4, 1, 3, 3, 3)};
  const Bytes data = giftest::Build(f);
  const Loaded zero = Load(data, 0);
  EXPECT_EQ(zero.bmp->Width(), 2);
  const Loaded grown = Load(data, 1);
  ASSERT_FALSE(grown.aborting);
  EXPECT_EQ(grown.bmp->Width(), 5);
  EXPECT_EQ(grown.bmp->Height(), 3);
  EXPECT_EQ(grown.At(4, 2), kGreen);
  // A frame sticking out past the canvas is drawn where it fits.
  const Loaded clipped = Load(data, 2);
  ASSERT_FALSE(clipped.aborting);
  EXPECT_EQ(clipped.bmp->Width(), 5);
  EXPECT_EQ(clipped.bmp->Height(), 3);
  EXPECT_EQ(clipped.At(4, 1), kYellow);
  EXPECT_EQ(clipped.At(3, 1), kGreen);
}

TEST(GifCompose, SingleFrameFilesKeepTheirOwnSizeAndPosition) {
  giftest::File f = Screen(10, 10);
  Frame fr = WithGce(giftest::Solid(3, 4, 2, 2, 0), ioGIF_None, 1);
  fr.pixels[0] = 1;
  f.frames = {fr};
  const Loaded r = Load(giftest::Build(f), 0);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.bmp->Width(), 2);
  EXPECT_EQ(r.params->GIF_XPos, 3);
  EXPECT_EQ(r.params->GIF_YPos, 4);
  EXPECT_EQ(r.Alpha(0, 0), 0);
  EXPECT_EQ(r.Alpha(1, 0), 255);
}

TEST(GifCompose, IndexBeyondTheLastFrameGivesTheLastComposite) {
  const Bytes data = ThreeFrames(ioGIF_None);
  const Loaded last = Load(data, 2);
  const Loaded beyond = Load(data, 7);
  ASSERT_FALSE(beyond.aborting);
  EXPECT_EQ(beyond.params->GIF_ImageIndex(), 7);
  EXPECT_EQ(beyond.At(3, 3), kYellow);
  EXPECT_EQ(beyond.At(1, 1), last.At(1, 1));
}

TEST(GifCompose, ResultPixelFormatIsTheHighestOfTheFrames) {
  giftest::File bw = Screen(9, 1);
  bw.global = {{0, 0, 0}, {255, 255, 255}};
  bw.background = 0;
  Frame f0 = giftest::Solid(0, 0, 9, 1, 0), f1 = giftest::Solid(8, 0, 1, 1, 1);
  bw.frames = {f0, f1};
  const Loaded bilevel = Load(giftest::Build(bw), 1);
  ASSERT_FALSE(bilevel.aborting);
  EXPECT_EQ(bilevel.bmp->PixelFormat(), ie1g);
  EXPECT_EQ(bilevel.At(8, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(bilevel.At(7, 0), (TRGB{0, 0, 0}));
  // A colour frame after bilevel ones: colour from then on.
  bw.frames[1].local = kColours;
  EXPECT_EQ(Load(giftest::Build(bw), 1).bmp->PixelFormat(), ie24RGB);
  // Native pixel format: palette output with the composite's exact colours.
  const Loaded pal = Load(ThreeFrames(ioGIF_None), 2, iefcNever, true);
  ASSERT_FALSE(pal.aborting);
  EXPECT_EQ(pal.bmp->PixelFormat(), ie8p);
  EXPECT_EQ(pal.At(1, 1), kGreen);
  EXPECT_EQ(pal.At(3, 3), kYellow);
}

TEST(GifCompose, FramesThatDecodeNothing) {
  // A zero-area frame inside an animation adds nothing; the composite of later frames is still made.
  giftest::File f = Screen(2, 1);
  f.frames = {giftest::Solid(0, 0, 2, 1, 0), giftest::Solid(0, 0, 0, 0, 1), giftest::Solid(1, 0, 1, 1, 1)};
  const Loaded mid = Load(giftest::Build(f), 2);
  ASSERT_FALSE(mid.aborting);
  EXPECT_EQ(mid.At(0, 0), kRed);
  EXPECT_EQ(mid.At(1, 0), kGreen);
  // A single frame without area, or one whose data does not decode, is a failed load.
  // The count answered is then 0: callers that test it for success must not see one.
  f.frames = {giftest::Solid(0, 0, 0, 1, 0)};
  const Loaded empty = Load(giftest::Build(f), 0);
  EXPECT_TRUE(empty.aborting);
  EXPECT_EQ(empty.count, 0);
  Frame bad = giftest::Solid(0, 0, 2, 1, 0);
  bad.rawData = {12, 0};
  f.frames = {bad};
  const Loaded undecodable = Load(giftest::Build(f), 0);
  EXPECT_TRUE(undecodable.aborting);
  EXPECT_EQ(undecodable.count, 0);
  // A frame without data in an animation draws nothing; the others are kept, with a warning.
  f.frames = {giftest::Solid(0, 0, 2, 1, 0), bad, giftest::Solid(1, 0, 1, 1, 1)};
  const Loaded kept = Load(giftest::Build(f), 2);
  ASSERT_FALSE(kept.aborting);
  EXPECT_EQ(kept.count, 3);
  EXPECT_EQ(kept.At(0, 0), kRed);
  EXPECT_EQ(kept.At(1, 0), kGreen);
  EXPECT_EQ(kept.params->LoadWarningCount, 1);
}

// Codes of a 2 x 1 frame at code size 2: index 1 (green), then a code above the next free one.
Frame DamagedAfterOnePixel() {
  giftest::BitWriter w;
  w.Put(4, 3), w.Put(1, 3), w.Put(7, 3), w.Put(5, 3);
  Frame fr = giftest::Solid(0, 0, 2, 1, 0);
  fr.rawData = giftest::SubBlocks(2, w.Finish());
  return fr;
}

TEST(GifCompose, DamagedFramesShowWhatDecodedWithAWarning) {
  giftest::File f = Screen(2, 1);
  // In an animation: the decoded part is drawn, the canvas shows under the rest; later frames go on.
  f.frames = {giftest::Solid(0, 0, 2, 1, 0), DamagedAfterOnePixel(), giftest::Solid(1, 0, 1, 1, 3)};
  const Bytes animation = giftest::Build(f);
  const Loaded one = Load(animation, 1);
  ASSERT_FALSE(one.aborting);
  EXPECT_EQ(one.At(0, 0), kGreen);
  EXPECT_EQ(one.At(1, 0), kRed);
  ASSERT_EQ(one.params->LoadWarnings.size(), 1u);
  EXPECT_EQ(one.params->LoadWarnings[0], "the data of GIF frame 1 is damaged: shown as far as it decodes");
  const Loaded two = Load(animation, 2);
  ASSERT_FALSE(two.aborting);
  EXPECT_EQ(two.At(0, 0), kGreen);
  EXPECT_EQ(two.At(1, 0), kYellow);
  EXPECT_EQ(two.params->LoadWarningCount, 1);
  EXPECT_EQ(Load(animation, 0).params->LoadWarningCount, 0);
  // Data that ends early is drawn as far as it goes too.
  Frame cut = giftest::Solid(0, 0, 2, 1, 1);
  cut.rawData = giftest::SubBlocks(2, giftest::EncodeLzw({1}, 2));
  f.frames[1] = cut;
  const Loaded shortFrame = Load(giftest::Build(f), 1);
  ASSERT_FALSE(shortFrame.aborting);
  EXPECT_EQ(shortFrame.At(0, 0), kGreen);
  EXPECT_EQ(shortFrame.At(1, 0), kRed);
  EXPECT_NE(shortFrame.params->LoadWarnings.at(0).find("ends early"), std::string::npos);
  // Interlaced: rows arrive in pass order, so a cut after the first pass draws rows 0 and 8 only.
  giftest::File tall = Screen(1, 10);
  Frame passes = giftest::Solid(0, 0, 1, 10, 1);
  passes.interlaced = true;
  passes.rawData = giftest::SubBlocks(2, giftest::EncodeLzw({1, 1}, 2));
  tall.frames = {giftest::Solid(0, 0, 1, 10, 0), passes};
  const Loaded interlaced = Load(giftest::Build(tall), 1);
  ASSERT_FALSE(interlaced.aborting);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(interlaced.At(0, y), y % 8 == 0 ? kGreen : kRed) << y;

  // A single frame: the decoded part, the rest index 0.
  f.frames = {DamagedAfterOnePixel()};
  const Loaded single = Load(giftest::Build(f), 0);
  ASSERT_FALSE(single.aborting);
  EXPECT_EQ(single.At(0, 0), kGreen);
  EXPECT_EQ(single.params->LoadWarnings.at(0), "the GIF image data is damaged: shown as far as it decodes");
  // Nothing decoded at all is still a failure, alone or as the only picture of an animation so far.
  Frame nothing = giftest::Solid(0, 0, 2, 1, 0);
  nothing.rawData = giftest::SubBlocks(12, {0x55, 0x55});  // a code size no table holds
  f.frames = {nothing};
  EXPECT_TRUE(Load(giftest::Build(f), 0).aborting);
  f.frames = {nothing, giftest::Solid(1, 0, 1, 1, 3)};
  EXPECT_TRUE(Load(giftest::Build(f), 0).aborting);
  const Loaded after = Load(giftest::Build(f), 1);
  ASSERT_FALSE(after.aborting);
  EXPECT_EQ(after.At(1, 0), kYellow);
}

TEST(GifCompose, CommentsOfTheWholeFileAppearOnce) {
  giftest::File f = Screen(2, 1);
  f.frames = {giftest::Solid(0, 0, 2, 1, 0), giftest::Solid(0, 0, 2, 1, 1), giftest::Solid(0, 0, 2, 1, 3)};
  f.frames[0].commentsBefore = {"a"};
  f.frames[2].commentsBefore = {"b"};
  f.trailingComments = {"c"};
  EXPECT_EQ(Load(giftest::Build(f), 2).params->GIF_Comments, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GifCompose, RawLoadReadsTheFrameAloneWithItsPosition) {
  const Bytes data = ThreeFrames(ioGIF_None);
  Loaded r;
  r.params->SetImageIndex(1);
  r.params->GIF_RAWLoad = true;
  TMemoryStream s(data);
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  TIELoadContext ctx{s, *r.bmp, *r.params, progress, ""};
  EXPECT_EQ(LoadBodyGIF(ctx), 3);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.bmp->Width(), 2);
  EXPECT_EQ(r.params->GIF_XPos, 1);
}

// ---- the composite cache
// -----------------------------------------------------------------------------------

// A 12-frame animation with every disposal method, transparency and a growing canvas.
Bytes Animation(uint8_t shade) {
  giftest::File f = Screen(16, 12);
  f.global = {{shade, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  for (int i = 0; i < 12; ++i) {
    Frame fr =
        WithGce(giftest::Solid(i % 5, i % 4, 6 + i % 3, 5, uint8_t(i % 4)), i % 4, i % 3 == 0 ? 2 : -1);
    for (size_t p = 0; p < fr.pixels.size(); p += 3) fr.pixels[p] = uint8_t((p + size_t(i)) % 4);
    f.frames.push_back(fr);
  }
  f.frames[7].w = 18;  // sticks out: the canvas grows
  f.frames[7].pixels.assign(18 * 5, 1);
  return giftest::Build(f);
}

std::vector<uint8_t> Snapshot(const Loaded& r) {
  std::vector<uint8_t> out;
  for (int y = 0; y < r.bmp->Height(); ++y)
    for (int x = 0; x < r.bmp->Width(); ++x) {
      const TRGB c = r.At(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, uint8_t(r.Alpha(x, y))});
    }
  out.push_back(uint8_t(r.bmp->Width()));
  return out;
}

class GifCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    GIFCompositeCache().Clear();
    path_ = std::filesystem::temp_directory_path() / ("gif_cache_" + std::to_string(::getpid()) + ".gif");
  }
  void TearDown() override {
    GIFCompositeCache().Clear();
    GIFCompositeCache().SetCapacityBytes(size_t(256) << 20);
    std::filesystem::remove(path_);
  }
  void Write(const Bytes& data) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  Loaded LoadFile(int index, TIEGIFFrameCaching caching = iefcAuto) {
    TFileStream s(path_.string());
    return LoadFrom(s, index, caching, path_.string());
  }
  std::filesystem::path path_;
};

TEST_F(GifCacheTest, CachedSteppingMatchesUncachedComposition) {
  const Bytes data = Animation(255);
  Write(data);
  for (TIEGIFFrameCaching mode : {iefcAuto, iefcAlways}) {
    GIFCompositeCache().Clear();
    // Forwards, then a jump back and a skip ahead: every answer equals a fresh composition.
    for (int index : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 3, 9, 20}) {
      SCOPED_TRACE(index);
      const Loaded fresh = Load(data, index);
      const Loaded cached = LoadFile(index, mode);
      ASSERT_FALSE(cached.aborting);
      EXPECT_EQ(Snapshot(cached), Snapshot(fresh));
      EXPECT_EQ(cached.params->GIF_DelayTime, fresh.params->GIF_DelayTime);
      EXPECT_EQ(cached.params->GIF_Comments, fresh.params->GIF_Comments);
    }
    // One final canvas per file, whatever the stepping.
    EXPECT_EQ(GIFCompositeCache().CompositeCount(), 1u);
  }
  // Stream loads are cached only under iefcAlways.
  GIFCompositeCache().Clear();
  Load(data, 3, iefcAuto);
  EXPECT_EQ(GIFCompositeCache().CompositeCount(), 0u);
  Load(data, 3, iefcAlways);
  EXPECT_EQ(GIFCompositeCache().CompositeCount(), 1u);
  EXPECT_EQ(Snapshot(Load(data, 4, iefcAlways)), Snapshot(Load(data, 4)));
  GIFCompositeCache().Clear();
  Load(data, 3, iefcNever);
  EXPECT_EQ(GIFCompositeCache().CompositeCount(), 0u);
}

TEST_F(GifCacheTest, AChangedFileIsNotServedStaleFrames) {
  Write(Animation(255));
  LoadFile(4);
  // Same name, same size, new content (and possibly the same modification time).
  const Bytes changed = Animation(100);
  Write(changed);
  const Loaded r = LoadFile(5);
  EXPECT_EQ(Snapshot(r), Snapshot(Load(changed, 5)));
}

TEST_F(GifCacheTest, ThreadsComposingTheSameFileAgree) {
  const Bytes data = Animation(255);
  Write(data);
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(Snapshot(Load(data, i)));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 12; ++i) {
          const int index = (i + t * 5) % 12;
          if (Snapshot(LoadFile(index)) != expected[size_t(index)]) ++mismatches;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(GifCacheTest, RestorePreviousKeepsOnlyTheFramesArea) {
  // Tiny "restore previous" frames on a large screen: what is kept for the restore is the frame's area, not
  // a copy of the whole canvas per frame.
  giftest::File f = Screen(512, 512);
  f.frames = {giftest::Solid(0, 0, 512, 512, 0)};
  for (int i = 0; i < 40; ++i) f.frames.push_back(WithGce(giftest::Solid(i, i, 1, 1, 1), ioGIF_RestorePrev));
  const Bytes data = giftest::Build(f);
  const Loaded r = Load(data, 40, iefcAlways);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.At(39, 39), kGreen);
  EXPECT_EQ(r.At(38, 38), kRed);
  const size_t canvas = size_t(512) * 512 * 3;
  EXPECT_LT(GIFCompositeCache().MemoryBytes(), canvas + canvas / 4);
}

TEST_F(GifCacheTest, MemoryStaysWithinTheCapacity) {
  GIFCompositeCache().SetCapacityBytes(8192);
  const Bytes data = Animation(255);
  for (int i = 0; i < 8; ++i) {
    Bytes variant = data;
    variant[13] = uint8_t(i);  // a different first colour: a different stream
    Load(variant, 5, iefcAlways);
    EXPECT_LE(GIFCompositeCache().MemoryBytes(), 8192u);
  }
  EXPECT_GT(GIFCompositeCache().CompositeCount(), 0u);
}

// ---- the strip's multi-image load
// --------------------------------------------------------------------------

TEST(GifStrip, LoadsEveryCompositeWithItsDelay) {
  giftest::File f = Screen(4, 4);
  f.frames = {WithGce(giftest::Solid(0, 0, 4, 4, 0), 0, -1, 0),
              WithGce(giftest::Solid(1, 1, 2, 2, 1), 0, -1, 5),
              WithGce(giftest::Solid(3, 3, 1, 1, 3), 0, -1, 0)};
  const Bytes data = giftest::Build(f);
  TMemoryStream s(data);
  TIOParams settings;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::vector<int> delays, indexes;
  std::vector<std::vector<uint8_t>> images;
  EXPECT_TRUE(LoadGIFFramesForStrip(s, "a.gif", settings, progress, [&](const TGIFStripFrame& fr) {
    delays.push_back(fr.DelayMs);
    indexes.push_back(fr.Params->ImageIndex());
    EXPECT_EQ(fr.Params->FileType, 2);
    EXPECT_EQ(fr.Params->Filename, "a.gif");
    EXPECT_EQ(fr.Background, kBlue);
    Loaded view;
    view.bmp->Assign(*fr.Bitmap);
    images.push_back(Snapshot(view));
    return true;
  }));
  EXPECT_EQ(delays, (std::vector<int>{100, 50, 50}));
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(images.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(images[size_t(i)], Snapshot(Load(data, i))) << i;

  // A zero-area frame ends the load with a failure.
  f.frames[1] = giftest::Solid(0, 0, 0, 2, 1);
  TMemoryStream z(giftest::Build(f));
  int calls = 0;
  EXPECT_FALSE(
      LoadGIFFramesForStrip(z, "", settings, progress, [&](const TGIFStripFrame&) { return ++calls, true; }));
  EXPECT_EQ(calls, 1);

  // A damaged frame is shown as far as it decodes, and the frames after it still come.
  f.frames[1] = DamagedAfterOnePixel();
  TMemoryStream d(giftest::Build(f));
  aborting = false;
  std::vector<int> warnings;
  EXPECT_TRUE(LoadGIFFramesForStrip(d, "", settings, progress, [&](const TGIFStripFrame& fr) {
    warnings.push_back(fr.Params->LoadWarningCount);
    return true;
  }));
  EXPECT_EQ(warnings, (std::vector<int>{0, 1, 1}));
}

}  // namespace
}  // namespace lightbox
