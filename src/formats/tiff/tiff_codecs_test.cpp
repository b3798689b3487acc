#include "formats/tiff/tiff_codecs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "formats/tiff/tiff_test_util.h"

namespace lightbox {
namespace {

using testing::LzwEncode;

std::vector<uint8_t> Pseudo(size_t n, uint32_t seed, int alphabet) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t((seed >> 16) % unsigned(alphabet));
  }
  return v;
}

std::vector<uint8_t> DecodeAll(const std::vector<uint8_t>& enc, size_t rowSize, size_t rows,
                               bool* failed = nullptr, int fillOrder = 1, bool writable = true) {
  std::unique_ptr<TIFFLZWDecoder> st;
  std::vector<uint8_t> out;
  if (failed) *failed = false;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = DecodeTIFFLZWRow(enc, int32_t(rows), fillOrder, st, rowSize, writable);
    if (!row) {
      if (failed) *failed = true;
      break;
    }
    out.insert(out.end(), row, row + rowSize);
  }
  return out;
}

TEST(TiffLzw, RoundTripsThroughEveryCodeWidth) {
  // Enough varied data to pass next-free codes 511, 1023, 2047 and a table reset, split into odd rows.
  for (int alphabet : {3, 40, 256}) {
    std::vector<uint8_t> data = Pseudo(37 * 400, 7u + unsigned(alphabet), alphabet);
    std::vector<uint8_t> enc = LzwEncode(data);
    EXPECT_EQ(DecodeAll(enc, 37, 400), data) << "alphabet " << alphabet;
    // Rows handed out in place, as for rows no predictor changes, are the same.
    EXPECT_EQ(DecodeAll(enc, 37, 400, nullptr, 1, false), data) << "alphabet " << alphabet;
  }
  // Blocks long enough for the decoder to drop output behind it many times, with strings from one byte
  // (noise) to thousands (two symbols), some of them reaching back across the dropped output's edge.
  for (int alphabet : {2, 5, 256}) {
    std::vector<uint8_t> data = Pseudo(1001 * 700, 13u + unsigned(alphabet), alphabet);
    if (alphabet == 2)
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i / 3000) % 2 ? data[i] : 0);
    std::vector<uint8_t> enc = LzwEncode(data);
    for (bool writable : {true, false})
      EXPECT_TRUE(DecodeAll(enc, 1001, 700, nullptr, 1, writable) == data) << "alphabet " << alphabet;
  }
}

TEST(TiffLzw, DataEndingInsideARowLeavesTheRestZero) {
  // Long strings first, so that copies have run past the end of the output before the data stops.
  std::vector<uint8_t> data(3000, 'q');
  std::vector<uint8_t> enc = LzwEncode(data);
  for (bool writable : {true, false}) {
    std::vector<uint8_t> out = DecodeAll(enc, 1024, 3, nullptr, 1, writable);
    ASSERT_EQ(out.size(), 3 * 1024u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 3000, out.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(TiffLzw, ADecoderStartedAgainDecodesEachBlockAsANewOne) {
  // Blocks of every kind in turn through one decoder: long output, old style, a failing block, short rows.
  const std::vector<uint8_t> big = Pseudo(300 * 64, 5, 256), small = Pseudo(16 * 4, 9, 7);
  const std::vector<uint8_t> old = Pseudo(37 * 20, 21, 90);
  const std::vector<uint8_t> bad = {0x80, 0x4B, 0x00, 0x00};  // clear, then a code beyond the table
  struct Block {
    std::vector<uint8_t> enc, want;
    size_t rowSize, rows;
  } blocks[] = {{LzwEncode(big), big, 300, 64},
                {LzwEncode(old, false, true, true), old, 37, 20},
                {bad, {}, 4, 1},
                {LzwEncode(small), small, 16, 4},
                {LzwEncode(big), big, 300, 64}};
  TIFFLZWDecoder dec(blocks[0].enc, 64, 1, 300, false);
  bool first = true;
  for (const Block& b : blocks) {
    if (!first) dec.Start(b.enc, int32_t(b.rows), 1, b.rowSize, false);
    first = false;
    std::vector<uint8_t> out;
    for (size_t r = 0; r < b.rows; ++r) {
      const uint8_t* row = dec.NextRow();
      if (!row) break;
      out.insert(out.end(), row, row + b.rowSize);
    }
    EXPECT_EQ(out, b.want) << "block of " << b.rows << " rows of " << b.rowSize;
  }
}

TEST(TiffLzw, OldStyleBlocksAreRecognisedAndDecoded) {
  std::vector<uint8_t> data = Pseudo(37 * 300, 21, 90);
  std::vector<uint8_t> enc = LzwEncode(data, false, true, /*oldStyle=*/true);
  ASSERT_EQ(enc[0], 0x00);
  ASSERT_EQ(enc[1] & 1, 1);
  EXPECT_EQ(DecodeAll(enc, 37, 300), data);
}

TEST(TiffLzw, FillOrderTwoReadsReversedBytes) {
  std::vector<uint8_t> data = Pseudo(64 * 8, 3, 20);
  std::vector<uint8_t> enc = LzwEncode(data);
  ReverseTIFFBits(enc.data(), enc.size());
  EXPECT_EQ(DecodeAll(enc, 64, 8, nullptr, 2), data);
}

TEST(TiffLzw, TableOverflowFails) {
  std::vector<uint8_t> data = Pseudo(200000, 11, 256);
  bool failed = false;
  DecodeAll(LzwEncode(data, /*stopClearing=*/true), 1000, 200, &failed);
  EXPECT_TRUE(failed);
}

TEST(TiffLzw, BadCodesAfterClearFailAndElsewhereEndQuietly) {
  // Clear (256) then code 300 (9 bits each): fails.
  std::vector<uint8_t> bad = {0x80, 0x4B, 0x00, 0x00};  // 100000000 100101100
  bool failed = false;
  DecodeAll(bad, 4, 1, &failed);
  EXPECT_TRUE(failed);
  // Clear, literal 'A', then 400 (beyond the next free code): the row keeps 'A' and no error.
  std::vector<uint8_t> enc;
  {
    uint64_t acc = 0;
    int bits = 0;
    for (uint32_t c : {256u, 65u, 400u}) acc = acc << 9 | c, bits += 9;
    acc <<= (32 - bits);
    for (int i = 3; i >= 0; --i) enc.push_back(uint8_t(acc >> (8 * i)));
  }
  std::vector<uint8_t> out = DecodeAll(enc, 4, 1, &failed);
  EXPECT_FALSE(failed);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 'A');
}

TEST(TiffLzw, BlockWithoutLeadingClearDecodes) {
  // Without a leading clear the first code takes a table slot; literal codes still decode unchanged.
  std::vector<uint8_t> lit = {'x', 'y', 'z'};
  bool failed = false;
  EXPECT_EQ(DecodeAll(LzwEncode(lit, false, false), 3, 1, &failed), lit);
  EXPECT_FALSE(failed);
}

TEST(TiffPackBits, RowsAndRuns) {
  // The rows of a strip are one stream: a run or literal longer than the row goes on in the next rows.
  struct Case {
    std::vector<uint8_t> in;
    size_t rowSize;
    std::vector<uint8_t> rows;  // all rows concatenated
  } cases[] = {
      {{2, 'a', 'b', 'c', 0xFE, 'z'}, 6, {'a', 'b', 'c', 'z', 'z', 'z'}},
      {{0x80, 0x80, 1, 'p', 'q'}, 2, {'p', 'q'}},              // -128 is a no-op
      {{0xFD, 'r', 0, 's'}, 2, {'r', 'r', 'r', 'r', 's', 0}},  // run of 4 over rows of 2
      {{4, 'a', 'b', 'c', 'd', 'e', 0xFE, 'f'}, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'f', 'f'}},  // literal of 5
      {{0x81, 'x', 0, 'y'}, 3, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}},  // run of 128
      {{3, 'a', 'b'}, 4, {'a', 'b', 0, 0}},  // literal cut by the end of input
  };
  for (const Case& c : cases) {
    size_t cursor = 0;
    TPackBitsCarry carry;
    std::vector<uint8_t> out;
    while (out.size() < c.rows.size()) {
      std::vector<uint8_t> row(c.rowSize, 0);
      UnpackBitsRow(c.in, cursor, row.data(), c.rowSize, 1, carry);
      out.insert(out.end(), row.begin(), row.end());
    }
    EXPECT_EQ(out, c.rows);
  }
  // Fill order 2 reverses every input byte, headers included, and a carried literal's bytes too.
  std::vector<uint8_t> in = {0xFE, 'z', 3, 'a', 'b', 'c', 'd'};
  ReverseTIFFBits(in.data(), in.size());
  size_t cursor = 0;
  TPackBitsCarry carry;
  uint8_t row[5] = {};
  EXPECT_EQ(UnpackBitsRow(in, cursor, row, 5, 2, carry), 5u);
  EXPECT_EQ(row[2], 'z');
  EXPECT_EQ(row[4], 'b');
  EXPECT_EQ(UnpackBitsRow(in, cursor, row, 5, 2, carry), 2u);
  EXPECT_EQ(row[0], 'c');
  EXPECT_EQ(row[1], 'd');
}

TEST(TiffDeflate, CorruptDataKeepsWhatInflatedBefore) {
  std::vector<uint8_t> data = Pseudo(50000, 5, 7);
  uLongf len = compressBound(uLong(data.size()));
  std::vector<uint8_t> z(len);
  ASSERT_EQ(compress(z.data(), &len, data.data(), uLong(data.size())), Z_OK);
  z.resize(len);
  EXPECT_EQ(InflateTIFFBlock(z, data.size()), data);
  // Never more than asked for.
  EXPECT_EQ(InflateTIFFBlock(z, 1000).size(), 1000u);
  std::vector<uint8_t> bad = z;
  for (size_t i = bad.size() / 2; i < bad.size(); ++i) bad[i] ^= 0x5A;
  std::vector<uint8_t> part = InflateTIFFBlock(bad, data.size());
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), data.size());
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + int64_t(part.size() / 2), data.begin()));
}

TEST(TiffUnpack, SubByteSamples) {
  struct Case {
    int bps;
    bool gray;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {4, true, {0xF0}, {255, 0}},
      {4, false, {0xF0}, {15, 0}},
      {4, true, {0x1F, 0x80}, {17, 255, 136}},
      {2, true, {0b11100100}, {255, 170, 85, 0}},
      {7, true, {0xFE, 0x04}, {254, 2}},  // 1111111 0000001 -> 127*2, 1*2
      {3, false, {0b10110000}, {5, 4}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out.size());
    std::vector<uint8_t> in = c.in;
    in.resize(in.size() + 2, 0);
    UnpackTIFFSamples(in.data(), out.data(), c.bps, out.size(), c.gray);
    EXPECT_EQ(out, c.out) << "bps " << c.bps;
  }
}

}  // namespace
}  // namespace lightbox
