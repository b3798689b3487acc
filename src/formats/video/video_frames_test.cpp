// Synthetic videos: every small width (the converter's SIMD writers store whole blocks of pixels past the
// row's end), the colour matrix and range each frame is tagged with, and frame counts of containers that
// keep none.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/video/video_test_clips.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/service_test_support.h"
#include "io/zizirarize.h"
#include "platform/media_service.h"
#include "streams/progress.h"

namespace lightbox {
namespace {

using testing::Bytes;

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

// The same through a lossy codec's own frame buffers (VP8 in WebM, as the first file seen to overrun):
// sizes whose rows are not whole blocks of the converter's writers.
TEST(VideoFrameSizes, LossyFramesOfOddSizesConvert) {
  testing::TempDir dir;
  for (int w : {8, 14, 24, 40, 120}) {
    testing::ClipOptions o;
    o.container = "webm";
    o.codec = "libvpx";
    o.width = w;
    o.height = 8;
    const std::string path = dir.Path(std::to_string(w) + ".webm");
    testing::WriteClip(path, o);
    TIEBitmap b;
    std::string why;
    ASSERT_TRUE(LoadClipFrame(path, 0, b, why)) << w << ": " << why;
    EXPECT_EQ(b.Width(), w);
    EXPECT_EQ(b.Height(), 8);
  }
}

// RGB of one Y'CbCr sample, from the matrix's luma weights and the range's levels.
std::array<double, 3> ExpectedRgb(double kr, double kb, bool full, int y, int cb, int cr) {
  const double l = full ? y / 255.0 : (y - 16) / 219.0;
  const double u = (cb - 128) / (full ? 255.0 : 224.0), v = (cr - 128) / (full ? 255.0 : 224.0);
  const double r = l + 2 * (1 - kr) * v, b = l + 2 * (1 - kb) * u;
  const double g = (l - kr * r - kb * b) / (1 - kr - kb);
  return {255 * r, 255 * g, 255 * b};
}

// A frame is converted with the matrix and range it is tagged with; an untagged one as BT.601, limited.
// The colour is saturated enough that BT.601 and BT.709 differ by far more than the tolerance.
TEST(VideoColour, FramesFollowTheirMatrixAndRange) {
  struct Case {
    const char* name;
    AVColorSpace space;
    AVColorRange range;
    double kr, kb;
    bool full;
  };
  constexpr double k601r = 0.299, k601b = 0.114, k709r = 0.2126, k709b = 0.0722;
  const Case cases[] = {
      {"BT.601 limited", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, k601r, k601b, false},
      {"BT.601 full", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, k601r, k601b, true},
      {"BT.709 limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, k709r, k709b, false},
      {"BT.709 full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, k709r, k709b, true},
      {"untagged", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, k601r, k601b, false},
  };
  constexpr int kY = 126, kCb = 80, kCr = 80;
  ASSERT_GT(std::abs(ExpectedRgb(k601r, k601b, false, kY, kCb, kCr)[1] -
                     ExpectedRgb(k709r, k709b, false, kY, kCb, kCr)[1]),
            10);
  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::ClipOptions o;
    o.width = 32;
    o.height = 8;
    o.colorSpace = c.space;
    o.range = c.range;
    o.sample = [](int, int p, int, int) { return uint8_t(p == 0 ? kY : p == 1 ? kCb : kCr); };
    const std::string path = dir.Path(std::string(c.name) + ".mkv");
    testing::WriteClip(path, o);
    TIEBitmap b;
    std::string why;
    ASSERT_TRUE(LoadClipFrame(path, 0, b, why)) << c.name << ": " << why;
    const auto rgb = ExpectedRgb(c.kr, c.kb, c.full, kY, kCb, kCr);
    const uint8_t* px = b.Scanline(4) + 3 * 16;
    EXPECT_NEAR(px[2], std::clamp(rgb[0], 0.0, 255.0), 3) << c.name << " red";
    EXPECT_NEAR(px[1], std::clamp(rgb[1], 0.0, 255.0), 3) << c.name << " green";
    EXPECT_NEAR(px[0], std::clamp(rgb[2], 0.0, 255.0), 3) << c.name << " blue";
  }
}

// A load through the dispatch, as the browser and the probe tool make it.
bool LoadByName(const std::string& name, std::string& why) {
  ZIziraRiZE io;
  const bool ok = io.LoadFromFile(name);
  why = io.AbortReason();
  return ok;
}

// Containers without a frame count: the count is the frames that decode (not the duration times a rate
// guessed from the time base, nor an audio track's longer duration), the last one loads, and a transport or
// DVD program stream is counted and loaded alike; a video under a name no video has is neither.
TEST(VideoFrameCounts, CountAndLoadAgreeWithTheFramesThatDecode) {
  struct Case {
    const char* file;
    const char* container;
    const char* codec;
    int frames;
    double audioSeconds;
  };
  const Case cases[] = {
      {"one.webm", "webm", "libvpx", 1, 0},
      {"audio-runs-on.mkv", "matroska", "ffv1", 10, 2.5},
      {"broadcast.ts", "mpegts", "mpeg2video", 6, 0},
      {"disc.vob", "vob", "mpeg2video", 6, 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::ClipOptions o;
    o.container = c.container;
    o.codec = c.codec;
    o.frames = c.frames;
    o.audioSeconds = c.audioSeconds;
    const std::string path = dir.Path(c.file);
    testing::WriteClip(path, o);
    EXPECT_EQ(CountFileFrames(path), c.frames) << c.file;
    std::string why;
    EXPECT_TRUE(LoadByName(path + "::" + std::to_string(c.frames - 1), why)) << c.file << ": " << why;
    EXPECT_FALSE(LoadByName(path + "::" + std::to_string(c.frames), why)) << c.file;
    EXPECT_NE(why.find("no such frame"), std::string::npos) << c.file << ": " << why;
  }
  const std::string renamed = dir.Path("broadcast.dat");
  std::filesystem::copy_file(dir.Path("broadcast.ts"), renamed);
  EXPECT_EQ(CountFileFrames(renamed), 0);
  std::string why;
  EXPECT_FALSE(LoadByName(renamed, why));
}

// Counting packets reads the whole file, so a named file's count is kept for its next opening (each load
// through the dispatch opens the file again) until the file changes.
TEST(VideoFrameCounts, AFileIsCountedOnceUntilItChanges) {
  testing::TempDir dir;
  const std::string path = dir.Path("kept.mkv");
  testing::ClipOptions o;
  o.frames = 10;
  testing::WriteClip(path, o);
  std::string why;
  for (int64_t seeks : {1, 0}) {
    TIEMediaFile media;
    ASSERT_TRUE(media.OpenFile(path, why)) << why;
    EXPECT_EQ(media.FrameCount(), 10);
    EXPECT_EQ(media.Seeks(), seeks) << "counting rewinds the file once";
  }
  o.frames = 6;
  testing::WriteClip(path, o);
  TIEMediaFile media;
  ASSERT_TRUE(media.OpenFile(path, why)) << why;
  EXPECT_EQ(media.FrameCount(), 6) << "rewritten: counted again";
}

// A capture begun mid-stream (testdata/cut.ts) counts packets that never become frames: the frames past
// the last decodable one show that last frame rather than fail, in order and each from a new open.
TEST(VideoFrameCounts, PastTheLastDecodableFrameTheLastFrameStands) {
  const std::string cut = std::string(LB_SOURCE_DIR) + "/src/formats/video/testdata/cut.ts";
  TIEMediaFile media;
  std::string why;
  ASSERT_TRUE(media.OpenFile(cut, why)) << why;
  const int32_t n = media.FrameCount();
  std::vector<uint64_t> sums;
  for (int32_t i = 0; i < n; ++i) {
    TIEBitmap b;
    TIOParams p;
    Load load;
    if (media.LoadFrame(i, b, p, load.progress))
      sums.push_back(testing::RgbChecksum(b));
    else
      EXPECT_TRUE(sums.empty()) << "frame " << i << " after decoded ones: " << load.reason;
  }
  ASSERT_GE(sums.size(), 3u);
  EXPECT_EQ(sums[sums.size() - 1], sums[sums.size() - 2]) << "the count runs past the frames that decode";
  TIEBitmap b;
  TIOParams p;
  Load load;
  ASSERT_TRUE(IEMediaLoadFrame(cut, n - 1, b, p, load.progress)) << load.reason;
  EXPECT_EQ(testing::RgbChecksum(b), sums.back());
}

}  // namespace
}  // namespace lightbox
