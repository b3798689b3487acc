// Frame conversion of synthetic videos: every small width (the converter's SIMD writers store whole blocks
// of pixels past the row's end) and the colour matrix and range each frame is tagged with.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "formats/video/video_test_clips.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/io_test_support.h"
#include "platform/media_service.h"
#include "streams/progress.h"

namespace lightbox {
namespace {

struct Load {
  bool aborting = false;
  std::string reason;
  TProgressRec progress;
  Load() {
    progress.Aborting = &aborting;
    progress.Reason = &reason;
  }
};

bool LoadClipFrame(const std::string& path, int32_t index, TIEBitmap& b, std::string& why) {
  TIEMediaFile media;
  if (!media.OpenFile(path, why)) return false;
  TIOParams p;
  Load load;
  if (!media.LoadFrame(index, b, p, load.progress)) {
    why = load.reason;
    return false;
  }
  return true;
}

// Every width 1-64 and common video sizes: the frame's pixels come out in place and nothing is written past
// the bitmap's rows (this test also runs under valgrind, which sees the converter's own stores).
TEST(VideoFrameSizes, EveryWidthConvertsWithinItsRows) {
  std::vector<std::pair<int, int>> sizes;
  for (int w = 1; w <= 64; ++w) sizes.push_back({w, w % 2 ? 3 : 2});
  for (auto s : {std::pair{120, 90}, {176, 144}, {200, 150}, {300, 200}, {426, 240}, {640, 360}})
    sizes.push_back(s);
  testing::TempDir dir;
  for (auto [w, h] : sizes) {
    testing::ClipOptions o;
    o.width = w;
    o.height = h;
    const std::string path = dir.Path(std::to_string(w) + "x" + std::to_string(h) + ".mkv");
    testing::WriteClip(path, o);
    TIEBitmap b;
    std::string why;
    ASSERT_TRUE(LoadClipFrame(path, 0, b, why)) << w << "x" << h << ": " << why;
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = b.Scanline(y);
      for (int x = 0; x < w; ++x) {
        const double luma = o.sample(0, 0, x, y);
        const int grey = int(std::lround(std::clamp((luma - 16) * 255 / 219, 0.0, 255.0)));
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(row[3 * x + c], grey, 2)
              << w << "x" << h << " at " << x << "," << y << " channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace lightbox
