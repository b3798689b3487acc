// Loads in one process under different limits at the same time: each load's readers see its own limits,
// whatever another component on another thread uses, and the global settings stay untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace lightbox
