#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/service_test_support.h"
#include "io/zizirarize.h"
#include "platform/media_service.h"
#include "streams/progress.h"

namespace lightbox {
namespace {

using testing::Bytes;

std::string Clip(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/formats/video/testdata/" + name;
}

struct ExpectedFrame {
  const char* clip;
  int32_t frame;
  uint64_t checksum;
};
const ExpectedFrame kExpected[] = {
#include "testdata/clips_expected.inc"
};

struct Load {
  bool aborting = false;
  std::string reason;
  TProgressRec progress;
  Load() {
    progress.Aborting = &aborting;
    progress.Reason = &reason;
  }
};

TEST(Video, CountsFramesOfEveryContainer) {
  EXPECT_EQ(CountFileFrames(Clip("clip.mp4")), 20);
  EXPECT_EQ(CountFileFrames(Clip("clip.mkv")), 20) << "Matroska keeps no count: its packets are counted";
  EXPECT_EQ(CountFileFrames(Clip("clip.avi")), 10);
  EXPECT_EQ(CountFileFrames(Clip("clip.mpg")), 20)
      << "a program stream keeps no count: its packets are counted";
  EXPECT_EQ(DetectFileFormat(Clip("clip.avi"), iedmContent), ioAVI);
  EXPECT_EQ(DetectFileFormat(Clip("clip.mp4"), iedmContent), ioUnknown) << "no content probe but AVI's";
}

// Frames in an order that makes the service seek forward, backward and step on: each one must be the frame
// FFmpeg's own command line gives for that index (also in a program stream, whose seeks search timestamps
// and can land past the frame).
TEST(Video, FramesInAnyOrderMatchFfmpeg) {
  for (const char* clip : {"clip.mp4", "clip.mkv", "clip.avi", "clip.mpg"}) {
    TIEMediaFile media;
    std::string why;
    ASSERT_TRUE(media.OpenFile(Clip(clip), why)) << clip << ": " << why;
    EXPECT_DOUBLE_EQ(media.FrameDelay(), 10.0) << clip;
    for (bool backwards : {true, false}) {
      const int n = int(std::size(kExpected));
      for (int k = 0; k < n; ++k) {
        const ExpectedFrame& e = kExpected[backwards ? n - 1 - k : k];
        if (std::string(e.clip) != clip) continue;
        TIEBitmap b;
        TIOParams p;
        Load load;
        ASSERT_TRUE(media.LoadFrame(e.frame, b, p, load.progress))
            << clip << " " << e.frame << ": " << load.reason;
        EXPECT_EQ(b.Width(), 64);
        EXPECT_EQ(b.Height(), 48);
        EXPECT_EQ(testing::RgbChecksum(b), e.checksum) << clip << " frame " << e.frame;
        EXPECT_EQ(p.ImageIndex(), e.frame);
      }
    }
  }
}

TEST(Video, FrameNSeeksToItsKeyFrameAndFramesInOrderDoNotSeekAgain) {
  TIEMediaFile media;
  std::string why;
  ASSERT_TRUE(media.OpenFile(Clip("clip.mp4"), why)) << why;
  TIEBitmap b;
  TIOParams p;
  Load load;
  ASSERT_TRUE(media.LoadFrame(17, b, p, load.progress));
  // Key frames every 5 frames: 15 is decoded first; the decoder may hold a few frames back for reordering.
  EXPECT_LE(media.FramesDecoded(), 8) << "frames 0..14 must not be decoded";
  EXPECT_EQ(media.Seeks(), 1);

  TIEMediaFile inOrder;
  ASSERT_TRUE(inOrder.OpenFile(Clip("clip.mp4"), why));
  for (int32_t i = 0; i < 20; ++i) ASSERT_TRUE(inOrder.LoadFrame(i, b, p, load.progress)) << i;
  EXPECT_EQ(inOrder.Seeks(), 1);
  EXPECT_LE(inOrder.FramesDecoded(), 20);
}

TEST(Video, LoadFromFileGoesThroughTheMediaService) {
  for (const char* clip : {"clip.mkv::12", "clip.avi::6"}) {
    ZIziraRiZE io;
    ASSERT_TRUE(io.LoadFromFile(Clip(clip))) << clip << ": " << io.AbortReason();
    EXPECT_EQ(io.Params().ImageCount(), std::string(clip).find("avi") != std::string::npos ? 10 : 20);
    EXPECT_EQ(io.Params().FileType, std::string(clip).find("avi") != std::string::npos ? ioAVI : ioMEDIAFILE);
    EXPECT_EQ(io.Params().MEDIAFILE_FrameDelayTime, 10.0);
  }
}

TEST(Video, TextDamagedAndOversizedVideosFailWithAReason) {
  const Bytes mp4 = testing::ReadWholeFile(Clip("clip.mp4"));
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    int64_t pixelLimit;
    const char* reason;
  };
  const Case cases[] = {
      {"plain text", dir.Write("notes.mp4", testing::Str("These are not moving pictures.\n")), 0,
       "not a video"},
      {"subtitles", dir.Write("subs.mkv", testing::Str("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n")), 0,
       "not a video"},
      {"cut in half", dir.Write("cut.mp4", Bytes(mp4.begin(), mp4.begin() + long(mp4.size() / 2))), 0,
       "video"},
      {"frame past the last", Clip("clip.mp4") + "::20", 0, "no such frame"},
      {"frames over the pixel limit", Clip("clip.mp4") + "::3", 64 * 48 - 1, "too large"},
  };
  for (const Case& c : cases) {
    ZIziraRiZE io;
    if (c.pixelLimit) io.Limits.MaxImagePixels = c.pixelLimit;
    EXPECT_FALSE(io.LoadFromFile(c.file)) << c.name;
    EXPECT_TRUE(io.Aborting()) << c.name;
    EXPECT_NE(io.AbortReason().find(c.reason), std::string::npos) << c.name << ": " << io.AbortReason();
  }
  EXPECT_EQ(CountFileFrames(cases[0].file), 0) << "text is not a video: nothing to show";
  EXPECT_EQ(CountFileFrames(cases[1].file), 0);
  EXPECT_EQ(CountFileFrames(cases[2].file), 0);
}

}  // namespace
}  // namespace lightbox
