#include "io/frame_count.h"

#include <gtest/gtest.h>

#include "io/io_test_support.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::Pad;
using testing::PutLE;
using testing::Str;
using testing::TiffBuilder;
using testing::TiffTag;

// A TIFF with the given number of pages; the first page may point to sub-directories (thumbnails).
Bytes TiffPages(int pages, int subIFDs = 0, bool loopBack = false) {
  TiffBuilder b(true);
  std::vector<uint64_t> subs;
  for (int i = 0; i < subIFDs; ++i) subs.push_back(b.AddIFD({{256, 3, {2}}, {257, 3, {2}}}));
  std::vector<uint64_t> main;
  for (int i = 0; i < pages; ++i) {
    std::vector<TiffTag> tags = {{256, 3, {8}}, {257, 3, {8}}};
    if (i == 0 && !subs.empty()) tags.push_back({330, 4, subs});
    main.push_back(b.AddIFD(tags));
  }
  b.SetFirst(main[0]);
  for (size_t i = 0; i + 1 < main.size(); ++i) b.SetNext(size_t(subIFDs) + i, main[i + 1]);
  if (loopBack) b.SetNext(size_t(subIFDs) + main.size() - 1, main[0]);
  return b.data;
}

Bytes Dcx(size_t pages, bool terminated) {
  Bytes b;
  PutLE(b, 0, 0x3ADE68B1, 4);
  for (size_t i = 0; i < pages; ++i) PutLE(b, 4 + 4 * i, 5000 + i, 4);
  if (terminated) PutLE(b, 4 + 4 * pages, 0, 4);
  return Pad(b, b.size() + 16);
}

TEST(FrameCounters, StreamCounters) {
  struct Case {
    const char* name;
    int32_t (*count)(TStream&);
    Bytes data;
    int32_t expected;
  };
  const Case cases[] = {
      {"3-page TIFF", CountTIFFPages, TiffPages(3), 3},
      {"TIFF with two thumbnails", CountTIFFPages, TiffPages(1, 2), 1},
      {"TIFF chain looping back", CountTIFFPages, TiffPages(2, 0, true), 2},
      {"not a TIFF", CountTIFFPages, Str("not a tiff file at all"), 0},
      {"icon header says 5, the file holds one entry", CountIconImages,
       testing::MakeIconDir(1, 5, {{0, 40, 86}}), 1},
      {"icon with 2 images", CountIconImages, testing::MakeIconDir(1, 2, {{0, 40, 38}, {0, 40, 80}}), 2},
      {"icon header only", CountIconImages, Bytes{0, 0, 1, 0, 3}, 0},
      {"cursor with 2 images", CountCursorImages, testing::MakeIconDir(2, 2, {{0, 40, 38}, {0, 40, 80}}), 2},
      {"cursor second entry reserved 1: the directory ends there", CountCursorImages,
       testing::MakeIconDir(2, 2, {{0, 40, 38}, {1, 40, 80}}), 1},
      {"icon counted as cursor", CountCursorImages, testing::MakeIconDir(1, 1, {{0, 40, 22}}), 0},
      {"DCX 3 pages", CountDCXPages, Dcx(3, true), 3},
      {"DCX 1024 pages", CountDCXPages, Dcx(1024, false), 1024},
      {"DCX table of 1030", CountDCXPages, Dcx(1030, false), 1024},
      {"DCX table cut", CountDCXPages, Bytes{0xB1, 0x68, 0xDE, 0x3A, 9, 0, 0, 0, 9, 0}, 1},
      {"DCX empty", CountDCXPages, Bytes{}, 0},
  };
  for (const Case& c : cases) {
    Bytes data = testing::Cat(Str("prefix"), c.data);
    TMemoryStream s(data);
    s.SetPosition(6);
    EXPECT_EQ(c.count(s), c.expected) << c.name;
    EXPECT_EQ(s.Position(), 6) << c.name << ": the counter leaves the stream where it found it";
  }
}

class CountFiles : public testing::RegistryFixture {};

TEST_F(CountFiles, CountFileFramesByFormat) {
  testing::TempDir dir;
  RegisterTestFormat();
  struct Case {
    std::string name;
    Bytes data;
    int32_t expected;
  };
  const Case cases[] = {
      {"pages.tif", TiffPages(3), 3},
      {"thumbs.tif", TiffPages(1, 2), 1},
      {"five.ico", testing::MakeIconDir(1, 5, {{0, 40, 86}}), 1},  // a directory of one
      {"two.ico", testing::MakeIconDir(1, 2, {{0, 40, 38}, {0, 40, 80}}), 2},
      {"two.cur", testing::MakeIconDir(2, 2, {{0, 40, 38}, {0, 40, 80}}), 2},
      {"text.cur", Str("this is not a cursor, it only has the name of one"), 0},
      {"three.dcx", Dcx(3, true), 3},
      {"image.png", Pad(testing::PngSignature(), 40), 1},
      {"image.bmp", Pad(Str("BM"), 40), 1},
      {"named.jpg", Str("text that only the extension calls a JPEG"), 1},
      {"notes.txt", Str("plain text\n"), 0},
      {"broken.gif", Pad(Str("GIF89a"), 14), 0},
      {"any.tst", Str("LBTS"), 7},  // a plug-in's count function
  };
  for (const Case& c : cases) EXPECT_EQ(CountFileFrames(dir.Write(c.name, c.data)), c.expected) << c.name;
  EXPECT_EQ(CountFileFrames(dir.Path("pages.tif") + "::1"), 0) << "a frame name is not a file";
  EXPECT_EQ(CountFileFrames(dir.Path("missing.tif")), 0);
  EXPECT_EQ(CountFileFrames(""), 0);
}

}  // namespace
}  // namespace lightbox
