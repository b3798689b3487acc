// Loads in one process under different limits at the same time: each load's readers see its own limits,
// whatever another component on another thread uses, and the global settings stay untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "formats/gif/gif_test_util.h"
#include "formats/png/png_test_util.h"
#include "io/io_test_support.h"
#include "io/zizirarize.h"
#include "os/parallel.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::MakeTestImage;

// What the reader of this thread's last load saw in its record.
thread_local int64_t seenPixels = 0;
thread_local int32_t seenThreads = 0;

void ReadAndRecordLimits(TStream& s, TIEBitmap* b, TIOParams& p, TProgressRec& rec, bool paramsOnly) {
  seenPixels = PixelLimit(rec);
  seenThreads = DecodeThreadCount(rec);
  testing::ReadTestImage(s, b, p, rec, paramsOnly);
}

class ThreadedLoads : public testing::RegistryFixture {};

TEST_F(ThreadedLoads, TwoComponentsLoadUnderTheirOwnLimitsAtOnce) {
  RegisterTestFormat(ReadAndRecordLimits);
  testing::TempDir dir;
  pngtest::PngFixture fx;
  fx.width = 200;
  fx.height = 150;
  fx.pixels.assign(pngtest::RowBytes(fx) * size_t(fx.height), 0x5A);
  const std::string png = dir.Write("photo.png", pngtest::MakePng(fx));
  const std::string own = dir.Write("own.tst", MakeTestImage(20, 10));
  const int64_t globalPixels = IEGlobalSettings().MaxImagePixels;
  const int32_t globalThreads = IEGlobalSettings().DecodeThreads;

  struct Side {
    int64_t pixels;
    int32_t threads;
    bool pngLoads;
    std::atomic<int> failures{0};
  };
  // One pixel below the photo and the photo's exact size; one thread and one per core.
  Side tight{200 * 150 - 1, 1, false}, roomy{200 * 150, 0, true};
  std::atomic<int> ready{0};
  auto run = [&](Side& side) {
    TIEBitmap target;
    ZIziraRiZE io(&target);
    io.Limits.MaxImagePixels = side.pixels;
    io.Limits.DecodeThreads = side.threads;
    const int32_t expectedThreads = side.threads == 0 ? PlatformCoreCount() : 1;
    ++ready;
    while (ready < 2) std::this_thread::yield();  // both start together, so the loads overlap
    for (int i = 0; i < 40; ++i) {
      const bool loaded = io.LoadFromFile(png);
      const bool right =
          loaded == side.pngLoads && (loaded ? target.Width() == 200 && target.Height() == 150
                                             : io.AbortReason().find("pixel limit") != std::string::npos);
      if (!right || target.PixelLimit() != -1) ++side.failures;
      if (!io.LoadFromFile(own) || seenPixels != side.pixels || seenThreads != expectedThreads)
        ++side.failures;
    }
  };
  std::thread a(run, std::ref(tight)), b(run, std::ref(roomy));
  a.join();
  b.join();
  EXPECT_EQ(tight.failures, 0);
  EXPECT_EQ(roomy.failures, 0);
  EXPECT_EQ(IEGlobalSettings().MaxImagePixels, globalPixels);
  EXPECT_EQ(IEGlobalSettings().DecodeThreads, globalThreads);
}

// A 32-bit top-left TGA with an alpha channel: the reader fills a mask beside the bitmap.
Bytes Tga32(int w, int h) {
  Bytes b = {0,  0,   2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
             32, 0x28};
  for (int i = 0; i < w * h; ++i) b.insert(b.end(), {uint8_t(i), 0x40, 0x80, uint8_t(i * 7)});
  return b;
}

// Two frames on a 40 x 30 screen, the second transparent in part: composing it takes a canvas, its alpha
// channel and a frame mask of the reader's own.
Bytes TwoFrameGif() {
  giftest::File f;
  f.width = 40, f.height = 30;
  f.global = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  giftest::Frame a = giftest::Solid(0, 0, 40, 30, 1);
  giftest::Frame b = giftest::Solid(5, 5, 20, 10, 2);
  b.gce = true, b.transparent = 0;
  for (size_t i = 0; i < b.pixels.size(); i += 3) b.pixels[i] = 0;
  f.frames = {a, b};
  return giftest::Build(f);
}

// A load's pixel limit above the global setting reaches every allocation its reader makes (the bitmap,
// masks, canvases): none of them falls back to the global. The global stays the default of other loads.
TEST(LoadLimitsAboveTheGlobal, EveryAllocationOfTheLoadFollowsItsLimit) {
  testing::TempDir dir;
  pngtest::PngFixture fx;
  fx.width = 30, fx.height = 20, fx.colorType = PNG_COLOR_TYPE_RGBA;
  fx.pixels.assign(pngtest::RowBytes(fx) * size_t(fx.height), 0x7F);
  const struct {
    std::string file;
    int w, h;
  } cases[] = {
      {dir.Write("alpha.png", pngtest::MakePng(fx)), 30, 20},
      {dir.Write("alpha.tga", Tga32(30, 20)), 30, 20},
      {dir.Write("anim.gif", TwoFrameGif()) + "::1", 40, 30},
      {dir.Write("anim2.gif", TwoFrameGif()), 40, 30},
  };
  const int64_t saved = IEGlobalSettings().MaxImagePixels;
  IEGlobalSettings().MaxImagePixels = 10;  // an application's default, far below these images
  for (const auto& c : cases) {
    ZIziraRiZE roomy, defaults;
    roomy.Limits.MaxImagePixels = int64_t(c.w) * c.h;
    EXPECT_TRUE(roomy.LoadFromFile(c.file)) << c.file << ": " << roomy.AbortReason();
    EXPECT_EQ(roomy.IEBitmap()->Width(), c.w) << c.file;
    EXPECT_EQ(roomy.IEBitmap()->Height(), c.h) << c.file;
    EXPECT_FALSE(defaults.LoadFromFile(c.file)) << c.file;
  }
  IEGlobalSettings().MaxImagePixels = saved;
}

}  // namespace
}  // namespace lightbox
