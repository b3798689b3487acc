// Pages of one file loaded one by one through the same parameter record.
#include "formats/tiff/tiff_page_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "formats/tiff/tiff_reader.h"
#include "formats/tiff/tiff_test_util.h"

namespace lightbox {
namespace {

using testing::BuildTiff;
using testing::TiffPage;

// pages grey 4 x 1 pages, page i holding the value base + i.
std::vector<uint8_t> Pages(int pages, int base) {
  std::vector<TiffPage> list;
  for (int i = 0; i < pages; ++i) {
    TiffPage p;
    p.Width = 4, p.Height = 1;
    p.Tags = {{258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}}, {277, 3, {1}}};
    p.Strips = {std::vector<uint8_t>(4, uint8_t(base + i))};
    list.push_back(p);
  }
  return BuildTiff(list);
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), int64_t(bytes.size()));
}

// Loads a page as the component does (a buffered file stream); the page count and the page's value.
std::pair<int32_t, int> Load(const std::string& path, TIOParams& params, int32_t page) {
  params.SetTIFF_ImageIndex(page);
  TFileStream file(path);
  TIEBufferedReadStream buffered(file, 8192);
  TIEBitmap bmp;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  int32_t count = 0;
  ReadTIFFStream(&bmp, buffered, count, params, pr, mask);
  if (aborting || bmp.Width() != 4) return {count, -1};
  return {count, bmp.Scanline(0)[0]};
}

TEST(TiffPageIndex, PagesComeFromTheIndexUntilTheFileChanges) {
  char name[] = "/tmp/lightbox-page-index-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = name;
  Write(path, Pages(12, 100));
  TIOParams params;
  EXPECT_EQ(Load(path, params, 3), std::make_pair(12, 103));
  ASSERT_TRUE(params.TIFF_PageIndex);
  EXPECT_EQ(params.TIFF_PageIndex->Offsets.size(), 12u);
  const auto index = params.TIFF_PageIndex;
  for (int32_t page : {11, 0, 7}) EXPECT_EQ(Load(path, params, page), std::make_pair(12, 100 + page));
  EXPECT_EQ(params.TIFF_PageIndex, index);       // read from the index, not walked again
  EXPECT_EQ(Load(path, params, 12).second, -1);  // past the last page: nothing

  // Another file in its place, with other pages at other offsets: walked afresh.
  Write(path, Pages(9, 50));
  EXPECT_EQ(Load(path, params, 8), std::make_pair(9, 58));
  EXPECT_NE(params.TIFF_PageIndex, index);
  EXPECT_EQ(Load(path, params, 2), std::make_pair(9, 52));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace lightbox
