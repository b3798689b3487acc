// The strip's per-file component decodes a DICOM study's frames in runs, one pass each, rather than one
// load per frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/zizirarize.h"
#include "widgets/strip_io.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Pixels(const TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = const_cast<TIEBitmap&>(b).Scanline(y);
    out.insert(out.end(), row, row + b.RowLen());
  }
  return out;
}

// Once the first frame is taken the file can go: every frame came from that one pass, and each equals what
// a load of it alone gives. Encapsulated frames (RLE, a fragment each) decode side by side; native ones
// one after the other.
TEST(StripFrameRuns, AStudysFramesComeFromOnePassAndMatchSingleLoads) {
  const fs::path tmp = fs::temp_directory_path() / ("lb_runs_" + std::to_string(getpid()));
  fs::create_directories(tmp);
  for (const char* fixture : {"rtdose_rle.dcm", "rtdose_expb.dcm"}) {
    SCOPED_TRACE(fixture);
    const std::string file = (tmp / fixture).string();
    fs::copy_file(fs::path(LB_SOURCE_DIR "/src/formats/dicom/fuzz/corpus/dicom") / fixture, file,
                  fs::copy_options::overwrite_existing);
    std::vector<std::vector<uint8_t>> alone;
    for (int i = 0;; ++i) {
      ZIziraRiZE io;
      if (!io.LoadFromFile(file + "::" + std::to_string(i)) || io.Params().ImageCount() <= i) break;
      alone.push_back(Pixels(*io.IEBitmap()));
    }
    ASSERT_EQ(alone.size(), 15u);

    TStripIO io(file);
    std::lock_guard lock(io.Lock);
    ASSERT_TRUE(io.DecodesFrameRuns());
    TStripIO::TComposedFrame frame;
    ASSERT_TRUE(io.TakeRunFrame(file, 0, {}, frame).Ok);
    fs::remove(file);
    for (int i = 0; i < 15; ++i) {
      SCOPED_TRACE(i);
      if (i > 0) {
        ASSERT_TRUE(io.TakeRunFrame(file, i, {}, frame).Ok);
      }
      EXPECT_EQ(frame.Params->ImageIndex(), i);
      EXPECT_EQ(frame.Params->ImageCount(), 15);
      EXPECT_EQ(frame.Params->FileType, ioDICOM);
      EXPECT_EQ(frame.Params->Filename, file);
      EXPECT_TRUE(Pixels(*frame.Bitmap) == alone[size_t(i)]);
    }
    // A frame already taken is decoded again, from the file, which is gone now: a failure with a reason.
    const TStripLoadResult again = io.TakeRunFrame(file, 3, {}, frame);
    EXPECT_FALSE(again.Ok);
    EXPECT_FALSE(again.Why.empty());
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace lightbox
