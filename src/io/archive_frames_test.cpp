#include "io/archive_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/service_test_support.h"
#include "io/zizirarize.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using testing::Bytes;

std::string Fixture(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/io/testdata/archive/" + name;
}

class ArchiveFrames : public testing::RegistryFixture {};

// Every fixture holds the same entries (make_archives.sh): four images among a text file, a resource-fork
// sidecar and an archive inside; frame N is the N-th image, decoded as the image file itself would be.
TEST_F(ArchiveFrames, ImageEntriesAreFramesDecodedThroughTheDispatch) {
  struct Frame {
    int32_t width, height;
    TIOFileType entryType;
    uint8_t b, g, r;
  };
  const Frame frames[] = {{6, 4, ioPNG, 0, 0, 255},
                          {5, 3, ioBMP, 255, 0, 0},
                          {3, 2, ioPNG, 0, 255, 255},
                          {4, 4, ioGIF, 0, 255, 0}};
  for (const char* name :
       {"pics.zip", "pics.tar", "pics.7z", "pics.tar.gz", "pics.tar.bz2", "pics.cbt", "pics.tar.zst"}) {
    const std::string file = Fixture(name);
    EXPECT_EQ(DetectFileFormat(file, iedmContent), ioArchive) << name;
    ASSERT_EQ(CountFileFrames(file), 4) << name;
    for (int32_t i = 0; i < 4; ++i) {
      ZIziraRiZE io;
      ASSERT_TRUE(io.LoadFromFile(file + "::" + std::to_string(i)))
          << name << " " << i << ": " << io.AbortReason();
      const TIEBitmap& b = *io.IEBitmap();
      EXPECT_EQ(b.Width(), frames[i].width) << name << " " << i;
      EXPECT_EQ(b.Height(), frames[i].height) << name << " " << i;
      TIEBitmap rgb;
      rgb.Assign(b);
      rgb.SetPixelFormat(ie24RGB);
      const uint8_t* px = rgb.Scanline(rgb.Height() - 1) + 3 * (rgb.Width() - 1);
      EXPECT_EQ(px[0], frames[i].b) << name << " " << i;
      EXPECT_EQ(px[1], frames[i].g) << name << " " << i;
      EXPECT_EQ(px[2], frames[i].r) << name << " " << i;
      EXPECT_EQ(io.Params().FileType, ioArchive);
      EXPECT_EQ(io.Params().Filename, file);
      EXPECT_EQ(io.Params().ImageIndex(), i);
      EXPECT_EQ(io.Params().ImageCount(), 4);
    }
    ZIziraRiZE io;
    EXPECT_FALSE(io.LoadFromFile(file + "::4"));
    EXPECT_NE(io.AbortReason().find("no such image"), std::string::npos) << io.AbortReason();
  }
}

TEST_F(ArchiveFrames, DamagedArchivesAndEntriesFailWithAReason) {
  const Bytes zip = testing::ReadWholeFile(Fixture("pics.zip"));
  testing::TempDir dir;
  EXPECT_EQ(CountFileFrames(dir.Write("text.zip", testing::Str("PK is how this text starts.\n"))), 0);
  EXPECT_EQ(CountFileFrames(dir.Write("cut.zip", Bytes(zip.begin(), zip.begin() + 30))), 0);
  EXPECT_NE(DetectFileFormat(Fixture("notes.py.gz"), iedmContent), ioArchive)
      << "compressed, but no tar in it";
  EXPECT_EQ(CountFileFrames(Fixture("notes.py.gz")), 0);

  Bytes damaged = zip;
  for (size_t i = 40; i < 200 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;  // inside the first entry
  const std::string bad = dir.Write("damaged.zip", damaged);
  ZIziraRiZE io;
  EXPECT_FALSE(io.LoadFromFile(bad + "::0"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.AbortReason().empty());

  ZIziraRiZE big;
  big.Limits.MaxImagePixels = 6 * 4 - 1;
  EXPECT_FALSE(big.LoadFromFile(Fixture("pics.zip::0")));
  EXPECT_NE(big.AbortReason().find("red.png"), std::string::npos) << big.AbortReason();
  EXPECT_TRUE(big.LoadFromFile(Fixture("pics.zip::2"))) << "3 x 2 fits: " << big.AbortReason();
}

TEST_F(ArchiveFrames, AnArchiveReadFromAStreamFromItsPosition) {
  TMemoryStream s(testing::Cat(testing::Str("lead"), testing::ReadWholeFile(Fixture("pics.7z"))));
  s.SetPosition(4);
  TIEBitmap b;
  TIOParams p;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  LoadArchiveImage(s, 3, b, p, rec);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(p.ImageCount(), 4);

  // The same through the dispatch's stream load.
  s.SetPosition(4);
  ZIziraRiZE io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromStream(s)) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  EXPECT_EQ(io.Params().FileType, ioArchive);
}

}  // namespace
}  // namespace lightbox
