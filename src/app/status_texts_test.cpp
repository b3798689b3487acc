#include "app/status_texts.h"

#include <gtest/gtest.h>

#include "image/ioparams.h"

namespace lightbox {
namespace {

TEST(StatusTexts, BitDepthLabelByBitsAndSamples) {
  struct Case {
    int bits, samples;
    const char* want;
  };
  const Case cases[] = {
      {8, 4, "RGBA32-Bit"},
      {8, 3, "RGB24-Bit"},
      {16, 3, "RGB48-Bit"},
      {1, 1, "RGB1-Bit"},
      {8, 1, "RGB8-Bit"},
      {16, 4, "RGB64-Bit"},
      {32, 1, "RGBA32-Bit"},
      {16, 2, "RGBA32-Bit"},
      {0, 3, "RGB0-Bit"},
      // Values from a damaged file must not overflow into a wrong label.
      {65536, 65536, "RGB4294967296-Bit"},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    EXPECT_EQ(BitDepthLabel(p).toStdString(), c.want) << c.bits << " x " << c.samples;
  }
}

TEST(StatusTexts, SizeLabelAndDefaultsOfAFreshSlot) {
  TIOParams p;
  EXPECT_EQ(SizeLabel(p).toStdString(), "0 x 0");
  EXPECT_EQ(BitDepthLabel(p).toStdString(), "RGB24-Bit");
  p.Width = 640;
  p.Height = 480;
  EXPECT_EQ(SizeLabel(p).toStdString(), "640 x 480");
}

TEST(StatusTexts, FolderAndFileNameParts) {
  struct Case {
    const char *path, *folder, *name;
  };
  const Case cases[] = {
      {"/home/ann/pics/a.bmp", "/home/ann/pics", "a.bmp"},
      {"/a.bmp", "/", "a.bmp"},
      {"a.bmp", "", "a.bmp"},
      {"", "", ""},
      {"/x/scan.tif::3", "/x", "scan.tif::3"},
      {"/x/dir/", "/x/dir", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderOf(QString::fromUtf8(c.path)).toStdString(), c.folder) << c.path;
    EXPECT_EQ(FileNamePart(QString::fromUtf8(c.path)).toStdString(), c.name) << c.path;
  }
}

TEST(StatusTexts, CountAndPositionWords) {
  EXPECT_EQ(CountText(false, 1).toStdString(), "Images: 1");
  EXPECT_EQ(CountText(true, 4).toStdString(), "Frames: 4");
  EXPECT_EQ(PositionText(false, 6).toStdString(), "Image: 6");
  EXPECT_EQ(PositionText(true, 1).toStdString(), "Frame: 1");
}

}  // namespace
}  // namespace lightbox
