#include "streams/spill_buffer.h"

#include <gtest/gtest.h>

namespace lightbox {
namespace {

uint8_t At(int64_t i) {
  return uint8_t((i * 2654435761u) >> 13);
}

// A body that arrives in pieces without an announced size moves to the file past the threshold and keeps
// growing there (well past the file's first size); the bytes read back in order.
TEST(SpillBuffer, GrowsInTheFileStorePastItsThreshold) {
  TIESpillBuffer b(1 << 20);
  std::vector<uint8_t> piece(300 * 1024 + 7);
  int64_t at = 0;
  std::string why;
  while (at < (int64_t(40) << 20)) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = At(at + int64_t(i));
    ASSERT_TRUE(b.Append(piece.data(), piece.size(), why)) << why;
    at += int64_t(piece.size());
  }
  b.Finish();
  ASSERT_TRUE(b.Spilled());
  ASSERT_EQ(b.Size(), at);
  const std::vector<uint8_t> all = b.Bytes();
  int64_t wrong = 0;
  for (int64_t i = 0; i < at; ++i) wrong += all[size_t(i)] != At(i);
  EXPECT_EQ(wrong, 0);
  // A stream reads it from any position; reads past the end give nothing.
  TIESpillStream s(b);
  s.SetPosition(at - 2);
  uint8_t tail[4];
  EXPECT_EQ(s.Read(tail, 4), 2);
  EXPECT_EQ(tail[1], At(at - 1));
  EXPECT_EQ(s.Read(tail, 4), 0);
  EXPECT_FALSE(b.Append(piece.data(), 1, why));  // finished

  // An announced size only decides where the bytes go: a lying one neither fails nor stays.
  b.Reset(1 << 20);
  ASSERT_TRUE(b.Expect(int64_t(1) << 40, why)) << why;
  ASSERT_TRUE(b.Append("abc", 3, why));
  b.Finish();
  EXPECT_TRUE(b.Spilled());
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  b.Clear();
  ASSERT_TRUE(b.Append("abc", 3, why));
  b.Finish();
  EXPECT_FALSE(b.Spilled());
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace lightbox
