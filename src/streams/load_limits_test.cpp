#include "streams/load_limits.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "image/settings.h"
#include "os/parallel.h"
#include "streams/progress.h"

namespace lightbox {
namespace {

// These tests are about what the global settings supply by default, so they set them (and put them back).
class GlobalLimits {
 public:
  GlobalLimits(int64_t pixels, int32_t threads)
      : pixels_(IEGlobalSettings().MaxImagePixels), threads_(IEGlobalSettings().DecodeThreads) {
    IEGlobalSettings().MaxImagePixels = pixels;
    IEGlobalSettings().DecodeThreads = threads;
  }
  ~GlobalLimits() {
    IEGlobalSettings().MaxImagePixels = pixels_;
    IEGlobalSettings().DecodeThreads = threads_;
  }

 private:
  int64_t pixels_;
  int32_t threads_;
};

TEST(LoadLimits, ResolvedTakesUnsetFieldsFromTheGlobalsAndAppliesTheThreadRule) {
  const int32_t cores = PlatformCoreCount();
  GlobalLimits globals(5000, 0);
  struct Case {
    TIELoadLimits in;
    int64_t pixels;
    int32_t threads;
  } cases[] = {
      {{}, 5000, cores},                    // both from the globals; 0 = one per core
      {{-7, -3}, 5000, cores},              // any negative means "the global"
      {{0, 1}, 0, 1},                       // a zero limit is a limit (nothing fits), 1 = calling thread
      {{123, 2}, 123, std::min(2, cores)},  // N = at most N ...
      {{123, cores + 50}, 123, cores},      // ... and never more than the cores
      {{int64_t(1) << 40, 0}, int64_t(1) << 40, cores},
  };
  for (const Case& c : cases) {
    const TIELoadLimits r = c.in.Resolved();
    EXPECT_EQ(r.MaxImagePixels, c.pixels) << c.in.MaxImagePixels << " " << c.in.DecodeThreads;
    EXPECT_EQ(r.DecodeThreads, c.threads) << c.in.MaxImagePixels << " " << c.in.DecodeThreads;
    EXPECT_EQ(r.Threads(), c.threads);
    EXPECT_EQ(r.Resolved().DecodeThreads, c.threads);  // resolving twice changes nothing
  }
  IEGlobalSettings().DecodeThreads = 1;
  EXPECT_EQ(TIELoadLimits{}.Resolved().DecodeThreads, 1);
  EXPECT_EQ((TIELoadLimits{-1, 0}).Resolved().DecodeThreads, cores);  // the load's own 0 wins over the global
}

TEST(LoadLimits, FitsPixelsBoundaryAndOverflow) {
  TIELoadLimits l;
  l.MaxImagePixels = 100;
  EXPECT_TRUE(l.FitsPixels(10, 10));
  EXPECT_TRUE(l.FitsPixels(100, 1));
  EXPECT_FALSE(l.FitsPixels(101, 1));
  EXPECT_FALSE(l.FitsPixels(11, 10));
  EXPECT_FALSE(l.FitsPixels(0, 10));
  EXPECT_FALSE(l.FitsPixels(-10, -10));  // negative times negative is not a small image
  l.MaxImagePixels = INT64_MAX;
  EXPECT_TRUE(l.FitsPixels(INT32_MAX, INT32_MAX));
  EXPECT_FALSE(l.FitsPixels(INT64_MAX, 2));  // the product overflows: refused, not wrapped
}

TEST(LoadLimits, ProgressRecordReadsTheLoadsLimitsElseTheGlobals) {
  GlobalLimits globals(1000, 1);
  TProgressRec rec;
  EXPECT_EQ(PixelLimit(rec), 1000);
  EXPECT_EQ(DecodeThreadCount(rec), 1);
  EXPECT_TRUE(FitsPixelLimit(rec, 10, 100));
  EXPECT_FALSE(FitsPixelLimit(rec, 10, 101));

  const TIELoadLimits load = TIELoadLimits{50, 0}.Resolved();
  rec.Limits = &load;
  EXPECT_EQ(PixelLimit(rec), 50);
  EXPECT_EQ(DecodeThreadCount(rec), PlatformCoreCount());
  EXPECT_TRUE(FitsPixelLimit(rec, 5, 10));
  EXPECT_FALSE(FitsPixelLimit(rec, 10, 10));  // within the global, over the load's
  IEGlobalSettings().MaxImagePixels = 1;      // a resolved load no longer looks at the globals
  EXPECT_TRUE(FitsPixelLimit(rec, 5, 10));
}

}  // namespace
}  // namespace lightbox
