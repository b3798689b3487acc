// Loads through ZIziraRiZE with the real readers: frame addressing, counting and detection together.
#include <gtest/gtest.h>

#include "formats/png/png_test_util.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/zizirarize.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::TiffBuilder;

// An uncompressed 8-bit grey TIFF whose page i is (i + 1) x 2 pixels of value 40 i.
Bytes ThreePageTiff() {
  TiffBuilder b(false);
  std::vector<uint64_t> strips;
  for (int i = 0; i < 3; ++i) {
    uint64_t w = uint64_t(i + 1);
    b.AddIFD({{256, 3, {w}},
              {257, 3, {2}},
              {258, 3, {8}},
              {259, 3, {1}},
              {262, 3, {1}},
              {273, 4, {0}},
              {277, 3, {1}},
              {278, 3, {2}},
              {279, 4, {w * 2}}});
  }
  b.Chain();
  // Pixel data at the end; patch each page's strip offset (entry 5, inline LONG).
  for (size_t i = 0; i < 3; ++i) {
    b.PutAt(size_t(b.IFDAt(i)) + 2 + 5 * 12 + 8, b.data.size(), 4);
    for (size_t k = 0; k < (i + 1) * 2; ++k) b.data.push_back(uint8_t(40 * i));
  }
  return b.data;
}

TEST(DispatchEndToEnd, FrameSuffixAddressesTiffPages) {
  testing::TempDir dir;
  std::string path = dir.Write("x.tif", ThreePageTiff());
  EXPECT_EQ(CountFileFrames(path), 3);
  for (int page = 0; page < 3; ++page) {
    ZIziraRiZE io;
    ASSERT_TRUE(io.LoadFromFile(path + "::" + std::to_string(page))) << page;
    EXPECT_EQ(io.IEBitmap()->Width(), page + 1);
    EXPECT_EQ(io.Params().Filename, path);
    EXPECT_EQ(io.Params().ImageIndex(), page);
    EXPECT_EQ(io.Params().FileType, 1);
    EXPECT_EQ(io.IEBitmap()->Pixels(0, 1).r, 40 * page);
  }
  ZIziraRiZE io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(io.IEBitmap()->Width(), 2) << "no suffix: the index set before stays";
  EXPECT_TRUE(io.LoadFromFile(path + "::abc"));
  EXPECT_EQ(io.IEBitmap()->Width(), 1);
  EXPECT_FALSE(io.LoadFromFile(path + "::3")) << "past the last page";
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.LoadFromFileTIFF(path), -1) << "index 3 is still set";
  io.Params().SetImageIndex(0);
  EXPECT_EQ(io.LoadFromFileTIFF(path), 3);

  // Stream loads leave the caller's stream where the reader stopped, not where the read buffer did.
  Bytes data = testing::Cat(ThreePageTiff(), Bytes(20000, 0));
  TMemoryStream s(data);
  io.Params().SetImageIndex(2);
  ASSERT_TRUE(io.LoadFromStream(s));
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_LT(s.Position(), int64_t(ThreePageTiff().size()) + 1);
  s.SetPosition(0);
  ASSERT_TRUE(io.ParamsFromStream(s, 1));
  EXPECT_EQ(io.Params().Width, 3);
}

TEST(DispatchEndToEnd, ContentDecidesTheReader) {
  testing::TempDir dir;
  std::string path = dir.Write("really-a-tiff.png", ThreePageTiff());
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(io.Params().FileType, 1);
  EXPECT_EQ(io.IEBitmap()->Width(), 1);
}

// The PNG body starts from the component's background colour and hands back the one the file names.
TEST(DispatchEndToEnd, PngBackgroundReachesTheComponent) {
  pngtest::PngFixture f;
  f.width = f.height = 1;
  f.pixels = {1, 2, 3};
  ZIziraRiZE io;
  io.Background = 0x00112233;
  TMemoryStream plain(pngtest::MakePng(f));
  ASSERT_TRUE(io.LoadFromStream(plain));
  EXPECT_EQ(io.Background, TColor(0x00112233));  // no bKGD: unchanged
  f.bkgd = true;
  f.bkgdValue.red = 0x40;
  f.bkgdValue.green = 0x80;
  f.bkgdValue.blue = 0xC0;
  TMemoryStream withBackground(pngtest::MakePng(f));
  ASSERT_TRUE(io.LoadFromStream(withBackground));
  EXPECT_EQ(io.Background, TRGB2TColor(CreateRGB(0x40, 0x80, 0xC0)));
}

}  // namespace
}  // namespace lightbox
