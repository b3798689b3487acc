#include "streams/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace lightbox {
namespace {

std::vector<uint8_t> Compressed(const std::vector<uint8_t>& d) {
  uLongf len = compressBound(uLong(d.size()));
  std::vector<uint8_t> z(len);
  EXPECT_EQ(compress2(z.data(), &len, d.data(), uLong(d.size()), 6), Z_OK);
  z.resize(len);
  return z;
}

TEST(InflateKnownSize, WholeStreamsOnlyAndNeverPastTheBuffer) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7) ^ (i >> 5));
  const std::vector<uint8_t> z = Compressed(data);
  std::vector<uint8_t> out(data.size() + 10, 0xEE);
  size_t got = 1;
  ASSERT_EQ(InflateZlibKnownSize(z, out.data(), out.size(), got), TInflateResult::Complete);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(out[data.size()], 0xEE);
  // The raw body under the 2-byte header.
  ASSERT_EQ(InflateRawKnownSize(std::span(z).subspan(2), out.data(), out.size(), got),
            TInflateResult::Complete);
  EXPECT_EQ(got, data.size());

  // Too little room: reported, and nothing written beyond the room given.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(InflateZlibKnownSize(z, out.data(), 1000, got), TInflateResult::TooLarge);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(out[1000], 0xEE);

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  } bad[] = {
      {"damaged body",
       [&] {
         auto b = z;
         for (size_t i = b.size() / 2; i < b.size(); ++i) b[i] ^= 0x5A;
         return b;
       }()},
      {"bad checksum",
       [&] {
         auto b = z;
         b.back() ^= 1;
         return b;
       }()},
      {"cut short", std::vector<uint8_t>(z.begin(), z.begin() + int64_t(z.size() / 2))},
      {"empty", {}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InflateZlibKnownSize(c.in, out.data(), out.size(), got), TInflateResult::Corrupt);
    EXPECT_EQ(got, 0u);
  }
}

TEST(InflateStreaming, KeepsWhatComesBeforeTheStopAndSaysWhy) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 13) ^ (i >> 7));
  const std::vector<uint8_t> z = Compressed(data);
  auto damaged = z;
  for (size_t i = z.size() / 2; i < z.size(); ++i) damaged[i] ^= 0x5A;
  const std::vector<uint8_t> cut(z.begin(), z.begin() + int64_t(z.size() / 2));
  struct Case {
    const char* name;
    std::span<const uint8_t> in;
    TInflateWrapper wrapper;
    size_t limit;
    TInflateStop stop;
    size_t minKept, maxKept;  // the prefix of data that must come out
  } cases[] = {
      {"whole", z, TInflateWrapper::Zlib, SIZE_MAX, TInflateStop::StreamEnd, data.size(), data.size()},
      {"raw body", std::span(z).subspan(2), TInflateWrapper::Raw, SIZE_MAX, TInflateStop::StreamEnd,
       data.size(), data.size()},
      {"limit", z, TInflateWrapper::Zlib, 70000, TInflateStop::OutputFull, 70000, 70000},
      {"cut short", cut, TInflateWrapper::Zlib, SIZE_MAX, TInflateStop::InputEnd, 1000, data.size() - 1},
      {"damaged", damaged, TInflateWrapper::Zlib, SIZE_MAX, TInflateStop::Corrupt, 1000, data.size() - 1},
      {"not zlib", std::span(z).subspan(2), TInflateWrapper::Zlib, SIZE_MAX, TInflateStop::Corrupt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Growing from a small start, and into a fixed buffer of the limit (or the whole data).
    std::vector<uint8_t> grown;
    EXPECT_EQ(InflateStreaming(c.in, c.wrapper, c.limit, grown, 1000), c.stop);
    std::vector<uint8_t> fixed(std::min(c.limit, data.size() + 1), 0xEE);
    size_t produced = 0;
    const TInflateStop fixedStop = InflateStreaming(c.in, c.wrapper, fixed.data(), fixed.size(), produced);
    if (c.limit != SIZE_MAX) {
      EXPECT_EQ(fixedStop, c.stop);
    }
    EXPECT_EQ(produced, grown.size());
    for (const std::vector<uint8_t>* out : {&grown, &fixed}) {
      const size_t kept = out == &grown ? grown.size() : produced;
      EXPECT_GE(kept, c.minKept);
      EXPECT_LE(kept, c.maxKept);
      // Damaged data may decode to wrong bytes for a while before zlib notices.
      const size_t checked = c.stop == TInflateStop::Corrupt ? c.minKept : kept;
      EXPECT_TRUE(std::equal(out->begin(), out->begin() + int64_t(checked), data.begin()));
    }
  }
}

}  // namespace
}  // namespace lightbox
