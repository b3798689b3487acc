#include "streams/streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace lightbox {
namespace {

TEST(Streams, MemoryShortReadStopsAtEnd) {
  TMemoryStream m(std::vector<uint8_t>{1, 2, 3});
  uint8_t buf[8]{};
  EXPECT_EQ(m.Read(buf, 8), 3);
  EXPECT_EQ(m.Read(buf, 8), 0);
  m.SetPosition(1);
  EXPECT_THROW(m.ReadU32LE(), EReadError);
}

TEST(Streams, BufferedReadMatchesSourceAcrossSeeks) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  TMemoryStream src(data);
  TIEBufferedReadStream b(src, 8192);
  uint8_t buf[20000];
  for (int64_t pos : {0, 8190, 99990, 500, 70000, 12}) {
    b.SetPosition(pos);
    int64_t n = b.Read(buf, sizeof buf);
    ASSERT_EQ(n, std::min<int64_t>(sizeof buf, int64_t(data.size()) - pos));
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], data[size_t(pos + i)]) << pos << "+" << i;
    EXPECT_EQ(b.Position(), pos + n);
  }
}

TEST(Streams, ViewIsBoundedToItsRegion) {
  TMemoryStream src(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7});
  TIEStreamView v(src, 2, 3);
  uint8_t buf[8]{};
  EXPECT_EQ(v.Size(), 3);
  EXPECT_EQ(v.Read(buf, 8), 3);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[2], 4);
  EXPECT_EQ(v.Read(buf, 1), 0);
}

TEST(Streams, FileOpenErrorNamesTheFile) {
  try {
    TFileStream f("/nonexistent/dir/x.bmp");
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/x.bmp"), std::string::npos);
  }
  EXPECT_THROW(TFileStream f("/"), EFOpenError);
}

TEST(Streams, FileReadsWholeContent) {
  // A name of this process's own, so parallel runs of the suite do not share the file.
  auto path =
      std::filesystem::temp_directory_path() / ("lb_stream_test_" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(path, std::ios::binary) << "hello"; }
  TFileStream f(path.string());
  EXPECT_EQ(f.Size(), 5);
  char buf[8]{};
  EXPECT_EQ(f.Read(buf, 8), 5);
  EXPECT_STREQ(buf, "hello");
  std::filesystem::remove(path);
}

TEST(Streams, ReadAtLeavesThePositionAndStopsAtTheEnd) {
  // File, memory and the streams in front of them read at a position; a stream that cannot answers -1.
  auto path =
      std::filesystem::temp_directory_path() / ("lb_stream_readat_" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(path, std::ios::binary) << "0123456789"; }
  TFileStream file(path.string());
  TMemoryStream memory(std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  TIEBufferedReadStream buffered(file, 8192);
  TIEStreamView view(memory, 2, 6);  // "234567"
  struct Case {
    const char* name;
    TStream& s;
    int64_t pos, count, got;
    const char* bytes;
  };
  const Case cases[] = {
      {"file", file, 3, 4, 4, "3456"},
      {"file past the end", file, 8, 4, 2, "89"},
      {"memory", memory, 0, 3, 3, "012"},
      {"buffered", buffered, 5, 2, 2, "56"},
      {"view", view, 1, 10, 5, "34567"},
      {"view past its end", view, 6, 2, 0, ""},
      {"negative position", memory, -1, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.s.SetPosition(1);
    char buf[16]{};
    ASSERT_EQ(c.s.ReadAt(c.pos, buf, c.count), c.got);
    EXPECT_EQ(std::string(buf, size_t(c.got)), c.bytes);
    EXPECT_EQ(c.s.Position(), 1);
  }
  struct Plain : TStream {
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  } plain;
  char b;
  EXPECT_EQ(plain.ReadAt(0, &b, 1), -1);
  TIEStreamView overPlain(plain, 0, 4);
  EXPECT_EQ(overPlain.ReadAt(0, &b, 1), -1);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace lightbox
