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

// Pages of 8192 x 4100 one-bit pixels whose single strip holds one row: each page alone is within the
// allowance for data a short file cannot fill, two of them are not.
std::vector<uint8_t> UnbackedPages(int pages) {
  std::vector<TiffPage> list(static_cast<size_t>(pages));
  for (TiffPage& p : list) {
    p.Width = 8192, p.Height = 4100;
    p.Tags = {{258, 3, {1}}, {259, 3, {1}}, {262, 3, {1}}, {277, 3, {1}}};
    p.Strips = {std::vector<uint8_t>(1024, 0x55)};
  }
  return BuildTiff(list);
}

// Loads a page through the stream given (a file's or memory), under the load's name; true when it loaded.
bool LoadPage(TStream& source, TIOParams& params, int32_t page, std::string_view name = {}) {
  params.SetTIFF_ImageIndex(page);
  TIEBufferedReadStream buffered(source, 8192);
  TIEBitmap bmp;
  bool aborting = false;
  std::string why;
  TProgressRec pr;
  pr.Aborting = &aborting;
  pr.Reason = &why;
  std::unique_ptr<TIEMask> mask;
  int32_t count = 0;
  ReadTIFFStream(&bmp, buffered, count, params, pr, mask, {.LoadName = name});
  return !aborting && bmp.Width() == 8192;
}

TEST(TiffPageIndex, UnbackedPagesShareOneAllowancePerFile) {
  char name[] = "/tmp/lightbox-unbacked-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = name, other = path + "-other";
  const std::vector<uint8_t> bytes = UnbackedPages(3);
  Write(path, bytes);
  Write(other, bytes);
  auto fromFile = [](const std::string& p, TIOParams& params, int32_t page) {
    TFileStream file(p);
    return LoadPage(file, params, page);
  };
  TIOParams params;
  EXPECT_TRUE(fromFile(path, params, 1));
  EXPECT_FALSE(fromFile(path, params, 0));  // the file's allowance is spent
  EXPECT_FALSE(fromFile(path, params, 2));
  EXPECT_TRUE(fromFile(path, params, 1));   // the same page again is not counted twice
  EXPECT_TRUE(fromFile(other, params, 2));  // another file has its own
  TIOParams fresh;                          // and so does another component
  EXPECT_TRUE(fromFile(path, fresh, 0));
  // A stream that is not a file is known by the name of its load (a web address, say); without one it
  // cannot be told apart from the next, and its pages are judged one by one.
  for (const bool named : {true, false}) {
    TIOParams own;
    for (int32_t page : {0, 1}) {
      TMemoryStream memory(bytes.data(), bytes.size());
      EXPECT_EQ(LoadPage(memory, own, page, named ? "https://example.org/pages.tif" : ""),
                !named || page == 0)
          << page;
    }
  }
  std::remove(path.c_str());
  std::remove(other.c_str());
}

}  // namespace
}  // namespace lightbox
