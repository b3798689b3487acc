/*
 * Checks the directory reader against small TIFF files built in memory, mostly in both byte orders
 * and in classic and BigTIFF layout. Tests build a file with TiffBuilder, sometimes patch single
 * bytes to break it, and open it through Loaded, which runs ReadHeader. They then call ReadIFD
 * before asking for tags, since the reader holds no entries until then.
 */
#include "metadata/tiff_ifd_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox {
namespace {

using testing::Chars;
using testing::TiffBuilder;
using testing::TiffTag;

// Keeps the stream and the reader together, because the reader only points at the stream. The
// header result is stored rather than asserted, so that tests can also expect a refusal.
struct Loaded {
  TMemoryStream stream;
  TIETIFFIFDReader ifd;
  uint64_t first = 0;
  bool header = false;
  explicit Loaded(const std::vector<uint8_t>& bytes) : stream(bytes) {
    ifd.Stream = &stream;
    header = ifd.ReadHeader(first);
  }
};

// Two inline SHORTs whose values identify the page: Page(5) has 5 in tag 256 and 6 in tag 257. The
// pair takes 24 bytes of entries in classic layout and 40 in BigTIFF.
std::vector<TiffTag> Page(uint64_t w) {
  return {{256, 3, {w}}, {257, 3, {w + 1}}};
}

// Each refused file is a good one with a single field damaged, apart from the truncated one, so a
// failure points to one check in ReadHeader.
TEST(TiffIfdReader, HeaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    bool big;
  };
  auto good = [](bool le, bool big, uint16_t ver = 0) {
    TiffBuilder b(le, big, ver);
    b.AddIFD(Page(5));
    b.Chain();
    return b.data;
  };
  std::vector<uint8_t> zeroFirst = good(true, false);
  // Bytes 4 to 7 hold the first-directory offset of a classic header.
  zeroFirst[4] = zeroFirst[5] = zeroFirst[6] = zeroFirst[7] = 0;
  std::vector<uint8_t> pastEnd = good(true, false);
  // Only the low byte is replaced, which is enough while the file is shorter than 256 bytes. The
  // offset then equals the size, the smallest value that must be refused.
  pastEnd[4] = uint8_t(pastEnd.size());
  std::vector<uint8_t> badOrder = good(true, false);
  badOrder[1] = 'M';
  std::vector<uint8_t> bigOffsetSize = good(false, true);
  // In a big-endian file the low byte of the offset-size word at 4 is byte 5, so the size becomes
  // 4 instead of 8.
  bigOffsetSize[5] = 4;
  std::vector<uint8_t> bigNonZero = good(true, true);
  // Bytes 6 and 7 hold the word that must be zero.
  bigNonZero[6] = 1;
  const Case cases[] = {
      {"classic II", good(true, false), true, false},
      {"classic MM", good(false, false), true, false},
      {"version not 42", good(true, false, 0x1234), true, false},
      {"BigTIFF II", good(true, true), true, true},
      {"BigTIFF MM", good(false, true), true, true},
      {"zero first offset", zeroFirst, false, false},
      {"first offset at end", pastEnd, false, false},
      {"mixed byte order", badOrder, false, false},
      {"BigTIFF offset size 4", bigOffsetSize, false, true},
      {"BigTIFF reserved not 0", bigNonZero, false, true},
      {"truncated", {'I', 'I', 42}, false, false},
  };
  for (const Case& c : cases) {
    Loaded l(c.bytes);
    EXPECT_EQ(l.header, c.ok) << c.name;
    // Layout fields and entries are compared only for accepted headers; for refused ones the big
    // column is not looked at.
    if (c.ok) {
      EXPECT_EQ(l.ifd.IsBigTIFF, c.big) << c.name;
      EXPECT_EQ(l.ifd.DataPosSize, c.big ? 8 : 4) << c.name;
      int32_t n = 0;
      EXPECT_TRUE(l.ifd.ReadIFD(0, n, l.first)) << c.name;
      EXPECT_EQ(n, 1) << c.name;
      EXPECT_EQ(l.ifd.ReadInteger(257, -1), 6) << c.name;
    }
  }
}

TEST(TiffIfdReader, ProvidedHeaderSkipsTheStream) {
  TiffBuilder b(false);
  b.AddIFD(Page(9));
  b.Chain();
  std::vector<uint8_t> bytes = b.data;
  bytes[0] = bytes[1] = 'X';  // the stream's own header is not looked at
  TMemoryStream s(bytes);
  TIETIFFIFDReader ifd;
  ifd.Stream = &s;
  // The offset is given as a little-endian machine would load it from an MM file: 8 is passed as
  // 0x08000000, and ReadHeader has to swap it back.
  TTIFFHeader h{0x4D4D, 42, __builtin_bswap32(8)};
  uint64_t first = 0;
  ASSERT_TRUE(ifd.ReadHeader(first, &h));
  EXPECT_FALSE(ifd.LittleEndian);
  EXPECT_EQ(first, 8u);
  int32_t n;
  ASSERT_TRUE(ifd.ReadIFD(0, n, first));
  EXPECT_EQ(ifd.ReadInteger(256, 0), 9);
}

// The chain walk: every page counted once, loops and empty or broken links handled.
TEST(TiffIfdReader, ChainWalk) {
  // Describes how a chain is linked and how many pages the walk has to find.
  struct Case {
    const char* name;
    int pages;         // directories built
    int loopTo;        // last directory's next offset points back to this one (-1: none)
    int emptyAt;       // an empty directory inserted after this page (-1: none)
    int64_t lastNext;  // raw next offset of the last directory (0: none), when no loop
    int expected;
  };
  const Case cases[] = {
      {"three pages", 3, -1, -1, 0, 3},
      {"loop to first", 3, 0, -1, 0, 3},
      {"self loop", 2, 1, -1, 0, 2},
      {"empty in middle", 3, -1, 0, 0, 3},
      {"next past end", 2, -1, -1, 1 << 20, 2},
      {"next below header", 2, -1, -1, 4, 2},
  };
  // The 6 cases run in 2 byte orders and 2 layouts, which makes 24 files.
  for (const Case& c : cases) {
    for (bool le : {true, false}) {
      for (bool big : {false, true}) {
        TiffBuilder b(le, big);
        std::vector<uint64_t> order;
        for (int i = 0; i < c.pages; ++i) {
          order.push_back(b.AddIFD(Page(uint64_t(10 + i))));
          // The empty directory takes its own place in order, so the indexes passed to SetNext
          // count directories in the file, not pages.
          if (i == c.emptyAt) order.push_back(b.AddIFD({}));
        }
        b.SetFirst(order[0]);
        for (size_t i = 0; i + 1 < order.size(); ++i) b.SetNext(i, order[i + 1]);
        size_t last = order.size() - 1;
        if (c.loopTo >= 0)
          b.SetNext(last, order[size_t(c.loopTo)]);
        else if (c.lastNext)
          b.SetNext(last, uint64_t(c.lastNext));
        std::string what = std::string(c.name) + (le ? " II" : " MM") + (big ? " big" : "");
        // Runs one index past the last page: that load has to fail and leave no entries, while the
        // count is still complete.
        for (int page = 0; page <= c.expected; ++page) {
          // A fresh reader for each page keeps entries of an earlier load from hiding a failed
          // one.
          Loaded l(b.data);
          ASSERT_TRUE(l.header) << what;
          int32_t n = -1;
          bool ok = l.ifd.ReadIFD(page, n, l.first);
          EXPECT_EQ(n, c.expected) << what;
          EXPECT_EQ(ok, page < c.expected) << what << " page " << page;
          if (ok) {
            // Page i was built with 10 + i in tag 256, so the value shows that the right directory
            // was loaded and empty ones did not shift the numbering.
            EXPECT_EQ(l.ifd.ReadInteger(256, -1), 10 + page) << what << " page " << page;
          } else {
            EXPECT_EQ(l.ifd.NumTags, 0) << what;
            EXPECT_EQ(l.ifd.FindTAG(256), -1) << what;
          }
        }
      }
    }
  }
}

TEST(TiffIfdReader, TruncatedDirectoriesEndTheWalk) {
  TiffBuilder b(true);
  b.AddIFD(Page(1));
  b.AddIFD(Page(2));
  b.Chain();
  // The cuts fall after half of the second count word, 3 bytes into its second entry, halfway
  // through its 4-byte next offset, and one byte before the end of the file.
  const size_t full = b.data.size();
  // Cut inside the second directory's entries, and inside its next-offset field.
  for (size_t cut : {b.IFDAt(1) + 1, b.IFDAt(1) + 2 + 12 + 3, b.IFDAt(1) + 2 + 24 + 2, full - 1}) {
    // The min keeps the end iterator inside the data should a cut lie beyond it.
    std::vector<uint8_t> bytes(b.data.begin(), b.data.begin() + long(std::min(cut, full)));
    Loaded l(bytes);
    int32_t n;
    ASSERT_TRUE(l.ifd.ReadIFD(0, n, l.first)) << cut;
    EXPECT_EQ(n, 1) << "a directory without its next-offset field is not counted; cut " << cut;
    l.ifd.ReadIFD(1, n, l.first);  // must not read out of bounds
  }
}

TEST(TiffIfdReader, HugeEntryCountsAreBoundedByTheStream) {
  TiffBuilder b(true, true);
  b.AddIFD(Page(1));
  b.Chain();
  // Overwrites the 8-byte entry count with 2^60. Multiplied by 20 bytes per entry this exceeds 64
  // bits, so it exercises the overflow check as well as the size check.
  b.PutAt(size_t(b.IFDAt(0)), uint64_t(1) << 60, 8);
  Loaded l(b.data);
  int32_t n;
  EXPECT_TRUE(l.ifd.ReadIFD(0, n, l.first));
  // The directory is loaded in part but not counted, since its next offset cannot be located.
  EXPECT_EQ(n, 0);
  // Two 20-byte entries and the 8-byte next offset leave 48 bytes after the count, which round up
  // to 3 entries.
  EXPECT_LE(l.ifd.NumTags, 3);
}

// One directory covers inline and out-of-line values of many types. The expectations are the same
// for all four combinations, so byte order and layout must not show through the typed readers.
TEST(TiffIfdReader, ValuesInBothByteOrders) {
  for (bool le : {true, false}) {
    for (bool big : {false, true}) {
      TiffBuilder b(le, big);
      b.AddIFD({
          {254, 4, {0x01020304}},
          {256, 3, {640}},                                 // SHORT inline: first two bytes of the field
          {258, 3, {8, 16, 32}},                           // 3 SHORTs: inline only in BigTIFF
          {273, 4, {100, 200000, 3}},                      // offsets
          {282, 5, {300, 2}},                              // RATIONAL
          {283, 5, {7, 0}},                                // zero denominator counts as 1
          {284, 10, {uint64_t(uint32_t(-9)), 2}},          // SRATIONAL
          {285, 2, Chars("page one")},                     // ASCII out of line
          {286, 2, Chars("ab")},                           // ASCII inline
          {287, 8, {uint64_t(uint16_t(-5))}},              // SSHORT
          {288, 16, {0x0102030405060708ull}},              // LONG8
          {289, 1, {1, 2, 3}},                             // BYTEs inline
          {290, 12, {0x400921FB54442D18ull}},              // DOUBLE (pi)
          {40091, 1, {'H', 0, 'i', 0, 0xAC, 0x20, 0, 0}},  // UTF-16 "Hi€" + terminator
      });
      b.Chain();
      std::string what = std::string(le ? "II" : "MM") + (big ? " big" : "");
      Loaded l(b.data);
      int32_t n;
      ASSERT_TRUE(l.ifd.ReadIFD(0, n, l.first)) << what;
      TIETIFFIFDReader& r = l.ifd;
      EXPECT_EQ(r.ReadInteger(254, 0), 0x01020304) << what;
      EXPECT_EQ(r.ReadInteger(256, 0), 640) << what;
      // Three SHORTs need 6 bytes, so this value is read through an offset in classic files and
      // from the entry itself in BigTIFF.
      EXPECT_EQ(r.ReadInteger(258, 0, 2), 32) << what;
      EXPECT_EQ(r.ReadInteger(258, 0, 3), 0) << what << ": index past the count";
      EXPECT_EQ(r.ReadArrayIntegers(273), (std::vector<int64_t>{100, 200000, 3})) << what;
      EXPECT_EQ(r.ReadInteger(282, 0), 150) << what;
      EXPECT_DOUBLE_EQ(r.ReadRational(282, 0, -1), 150.0) << what;
      EXPECT_DOUBLE_EQ(r.ReadURational(283, 0, -1), 7.0) << what;
      EXPECT_DOUBLE_EQ(r.ReadRational(284, 0, -1), -4.5) << what;
      // The numerator -9 read as unsigned is 4294967287, and half of that is about 2.1e9.
      EXPECT_GT(r.ReadURational(284, 0, -1), 1e9) << what;
      EXPECT_DOUBLE_EQ(r.ReadRational(999, 0, -1), -1) << what;
      EXPECT_EQ(r.ReadString(285), "page one") << what;
      // Without truncation the stored zero terminator is part of the result, hence 9 characters.
      EXPECT_EQ(r.ReadString(285, false), std::string("page one\0", 9)) << what;
      EXPECT_EQ(r.ReadString(286), "ab") << what;
      EXPECT_EQ(r.ReadString(999), "") << what;
      EXPECT_EQ(r.ReadInteger(287, 0), -5) << what;
      EXPECT_EQ(r.ReadInteger(288, 0), 0x0102030405060708ll) << what;
      EXPECT_EQ(r.ReadArrayIntegers(289), (std::vector<int64_t>{1, 2, 3})) << what;
      // GetItem returns the bits of the DOUBLE as an integer; copying them into a double recovers
      // the number.
      uint64_t bits = r.GetItem(r.FindTAG(290), 0);
      double pi;
      std::memcpy(&pi, &bits, 8);
      EXPECT_DOUBLE_EQ(pi, 3.141592653589793) << what;
      // 8 byte values hold 3 characters and a terminator, which ReadWideString leaves out.
      EXPECT_EQ(r.ReadWideString(40091), u"Hi\u20AC") << what;
      EXPECT_EQ(IEUTF16ToUTF8(r.ReadWideString(40091)), "Hi\xE2\x82\xAC") << what;
      EXPECT_EQ(r.ReadInteger(999, -7), -7) << what;
      EXPECT_EQ(r.GetDataNum(r.FindTAG(273)), 3u) << what;
      EXPECT_EQ(r.GetDataType(r.FindTAG(273)), 4) << what;
      EXPECT_EQ(r.GetDataLengthInBytes(r.FindTAG(273)), 12u) << what;
      EXPECT_EQ(r.ReadRawDataAsArrayOfByte(289), (std::vector<uint8_t>{1, 2, 3})) << what;
    }
  }
}

TEST(TiffIfdReader, ValuesOutsideTheStreamAreRefused) {
  TiffBuilder b(true);
  // Tags 700 and 270 claim 2^30 and 40 bytes that the file does not contain.
  b.AddIFD({{256, 3, {1}}, {273, 4, {1, 2, 3}}, {700, 1, {}, 1u << 30}, {270, 2, {}, 40}});
  b.Chain();
  // Point the strip offsets past the end of the data.
  Loaded l0(b.data);
  int32_t n;
  // Shows that the unpatched file loads, so the empty results further down come from the values
  // and not from the directory.
  ASSERT_TRUE(l0.ifd.ReadIFD(0, n, l0.first));
  std::vector<uint8_t> bytes = b.data;
  // Skips the 2-byte count and the first 12-byte entry; the value field lies 8 bytes into the
  // entry.
  const size_t entry273 = size_t(b.IFDAt(0)) + 2 + 12;
  // With the next byte this makes the little-endian offset at least 0xFFF0, or 65520, far beyond
  // the end of this small file.
  bytes[entry273 + 8] = 0xF0;
  bytes[entry273 + 9] = 0xFF;
  Loaded l(bytes);
  ASSERT_TRUE(l.ifd.ReadIFD(0, n, l.first));
  EXPECT_TRUE(l.ifd.ReadArrayIntegers(273).empty());
  EXPECT_EQ(l.ifd.GetItem(l.ifd.FindTAG(273), 1), 0u);
  int64_t size = -1;
  EXPECT_EQ(l.ifd.ReadRawData(700, size), nullptr);  // count not below the stream size
  EXPECT_EQ(size, 0);
  EXPECT_EQ(l.ifd.ReadRawDataAsStream(700), nullptr);
  EXPECT_EQ(l.ifd.ReadString(270), "");  // 40 bytes claimed, fewer present
}

TEST(TiffIfdReader, RawDataAsStream) {
  // One length for each way of storing the result: 3 bytes sit inline in the entry, 5000 are
  // copied into memory, and 1048586 pass the limit of 1048576 and go through a temporary file.
  for (size_t len : {size_t(3), size_t(5000), size_t(1048576 + 10)}) {
    std::vector<uint64_t> values(len);
    // A pattern that changes from byte to byte reveals shifted or repeated chunks, which constant
    // data would hide.
    for (size_t i = 0; i < len; ++i) values[i] = (i * 7) & 0xFF;
    TiffBuilder b(false);
    b.AddIFD({{34675, 7, values}});
    b.Chain();
    Loaded l(b.data);
    int32_t n;
    ASSERT_TRUE(l.ifd.ReadIFD(0, n, l.first));
    std::unique_ptr<TStream> s = l.ifd.ReadRawDataAsStream(34675);
    ASSERT_NE(s, nullptr) << len;
    ASSERT_EQ(s->Size(), int64_t(len));
    std::vector<uint8_t> got(len);
    s->ReadBuffer(got.data(), int64_t(len));
    // Collects the comparison in one flag, so a mismatch reports one failure rather than a
    // million.
    bool same = true;
    for (size_t i = 0; i < len; ++i) same &= got[i] == values[i];
    EXPECT_TRUE(same) << len;
    int64_t size = 0;
    auto raw = l.ifd.ReadRawData(34675, size);
    EXPECT_EQ(size, int64_t(len));
  }
}

TEST(TiffIfdReader, AssignCopiesEntriesAndClearFreesThem) {
  TiffBuilder b(false, true);
  b.AddIFD(Page(77));
  b.Chain();
  Loaded l(b.data);
  int32_t n;
  ASSERT_TRUE(l.ifd.ReadIFD(0, n, l.first));
  TIETIFFIFDReader copy;
  copy.Assign(l.ifd);
  // Clearing the source before looking at the copy proves that the copy has its own entries.
  l.ifd.Clear();
  EXPECT_EQ(l.ifd.NumTags, 0);
  EXPECT_EQ(l.ifd.FindTAG(256), -1);
  EXPECT_FALSE(copy.LittleEndian);
  EXPECT_TRUE(copy.IsBigTIFF);
  EXPECT_EQ(copy.NumTags, 2);
  EXPECT_EQ(copy.ReadInteger(256, 0), 77);
}

}  // namespace
}  // namespace lightbox
