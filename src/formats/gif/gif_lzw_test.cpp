#include "codecs/gif_lzw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "formats/gif/gif_test_util.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using giftest::Bytes;

Bytes Noise(size_t n, int colours, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng() % uint32_t(colours));
  return b;
}

// Decodes in GIF mode; returns whether the stream moved (success) and the output buffer.
bool DecodeGif(const Bytes& data, int w, int h, bool interlaced, Bytes& out, uint8_t fill = 0xEE) {
  TMemoryStream s(data);
  out.assign(size_t(w * h), fill);
  DecodeGIFLZW(s, h, w, interlaced, out.data(), false);
  return s.Position() != 0;
}

TEST(GifLzw, RoundTripsAcrossCodeSizesAndTableResets) {
  struct Case {
    int cs, colours, w, h;
    giftest::LzwOptions opt;
  };
  const Case cases[] = {
      {2, 4, 37, 11, {}},
      {2, 2, 3, 2, {}},  // the last two codes and the end code share the final byte
      {3, 8, 64, 64, {}},
      {8, 256, 300, 200, {}},                  // fills the table several times: clears at width 12
      {8, 256, 300, 200, {true, true, true}},  // deferred clear: width 12 without new entries to the end
      {4, 16, 500, 300, {true, true, true}},
      {8, 2, 1000, 100, {}},                  // long runs: strings near the 4096-byte stack bound
      {9, 256, 120, 90, {}},                  // clear code 512, first width 10
      {10, 256, 200, 90, {}},                 // first width 11: one widening, then clears at 12
      {11, 256, 200, 90, {}},                 // first width 12: the table only grows to 4096
      {5, 32, 50, 40, {false, true, false}},  // no leading clear code: decoding starts at the first bit
      {6, 64, 90, 30, {true, false, false}},  // no end code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cs " << c.cs << " colours " << c.colours);
    const Bytes px = c.colours == 2 ? Bytes(size_t(c.w * c.h), 1) : Noise(size_t(c.w * c.h), c.colours, c.cs);
    const Bytes codes = giftest::EncodeLzw(px, c.cs, c.opt);
    Bytes out;
    ASSERT_TRUE(DecodeGif(giftest::SubBlocks(c.cs, codes), c.w, c.h, false, out));
    EXPECT_EQ(out, px);
    // The in-memory form with a produced count takes the faster copies.
    Bytes fast(px.size(), 0xEE);
    size_t produced = 0;
    ASSERT_TRUE(DecodeGIFLZWCodes(codes.data(), codes.size(), c.cs, c.h, c.w, false, fast.data(), &produced));
    EXPECT_EQ(produced, px.size());
    EXPECT_EQ(fast, px);
  }
}

TEST(GifLzw, InterlacedRowsLandInTheirPasses) {
  for (int h : {1, 2, 3, 5, 8, 9, 17}) {
    SCOPED_TRACE(h);
    const int w = 7;
    Bytes px(size_t(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[size_t(y * w + x)] = uint8_t(y * 3 + x % 3);
    const Bytes stored = giftest::InterlaceRows(px, w, h);
    Bytes out;
    ASSERT_TRUE(DecodeGif(giftest::SubBlocks(7, giftest::EncodeLzw(stored, 7)), w, h, true, out));
    EXPECT_EQ(out, px);
  }
}

TEST(GifLzw, SurplusDataIsDroppedAndMissingDataLeavesTheBuffer) {
  // Twice the pixels the frame holds, interlaced and not: no write outside the buffer, rows intact.
  const Bytes px = Noise(400, 16, 3);
  const Bytes first(px.begin(), px.begin() + 200);
  Bytes out;
  ASSERT_TRUE(DecodeGif(giftest::SubBlocks(4, giftest::EncodeLzw(px, 4)), 10, 20, false, out));
  EXPECT_EQ(out, first);
  // Interlaced: the first 200 bytes fill the four passes, the surplus is not painted over them.
  Bytes picture(200);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 10; ++x) picture[size_t(y * 10 + x)] = uint8_t(y);
  Bytes stream = giftest::InterlaceRows(picture, 10, 20);
  stream.insert(stream.end(), px.begin(), px.begin() + 200);
  ASSERT_TRUE(DecodeGif(giftest::SubBlocks(5, giftest::EncodeLzw(stream, 5)), 10, 20, true, out));
  EXPECT_EQ(out, picture);
  // Half the pixels: the rest keeps what the buffer held.
  ASSERT_TRUE(DecodeGif(giftest::SubBlocks(4, giftest::EncodeLzw(Bytes(px.begin(), px.begin() + 100), 4)), 10,
                        20, false, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(px.begin(), px.begin() + 100));
  EXPECT_EQ(Bytes(out.begin() + 100, out.end()), Bytes(100, 0xEE));
}

TEST(GifLzw, TruncatedCodeStreamsDecodeTheirPrefix) {
  const Bytes px = Noise(64 * 64, 256, 9);
  const Bytes codes = giftest::EncodeLzw(px, 8);
  for (size_t cut : {size_t(1), size_t(2), size_t(100), codes.size() / 2, codes.size() - 1}) {
    SCOPED_TRACE(cut);
    Bytes out;
    ASSERT_TRUE(DecodeGif(giftest::SubBlocks(8, Bytes(codes.begin(), codes.begin() + std::ptrdiff_t(cut))),
                          64, 64, false, out));
    // The whole codes before the cut decode to the original pixels (random data: about one per code).
    size_t same = 0;
    while (same < px.size() && out[same] == px[same]) ++same;
    EXPECT_GE(int64_t(same), int64_t(cut * 8 / 12) - 2);
  }
  // Sub-blocks cut mid-way (no terminator): what was read is decoded.
  Bytes sb = giftest::SubBlocks(8, codes);
  sb.resize(sb.size() / 2);
  Bytes out;
  EXPECT_TRUE(DecodeGif(sb, 64, 64, false, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(px.begin(), px.begin() + 100));
}

TEST(GifLzw, BadStreamsFailAndPutTheStreamBack) {
  giftest::BitWriter clearEnd;  // clear, end, then more data
  clearEnd.Put(4, 3), clearEnd.Put(5, 3), clearEnd.Put(1, 3), clearEnd.Put(1, 3), clearEnd.Put(1, 3);
  giftest::BitWriter tooHigh;  // clear, 1, then code 7 while the next free code is 6
  tooHigh.Put(4, 3), tooHigh.Put(1, 3), tooHigh.Put(7, 3), tooHigh.Put(5, 3);
  const Bytes good = giftest::EncodeLzw(Bytes(30, 1), 2);
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"code size 1", giftest::SubBlocks(1, good)},
      {"code size 12", giftest::SubBlocks(12, good)},
      {"code size 0", giftest::SubBlocks(0, good)},
      {"end right after clear with data left", giftest::SubBlocks(2, clearEnd.Finish())},
      {"code above the next free code", giftest::SubBlocks(2, tooHigh.Finish())},
      {"no code size byte", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(DecodeGif(c.data, 6, 5, false, out));
  }
  // The stream goes back to where the decoder found it, inside a larger stream too.
  Bytes prefixed{9, 9, 9};
  const Bytes bad = giftest::SubBlocks(2, tooHigh.Finish());
  prefixed.insert(prefixed.end(), bad.begin(), bad.end());
  TMemoryStream s(prefixed);
  s.SetPosition(3);
  Bytes out(30);
  DecodeGIFLZW(s, 5, 6, false, out.data(), false);
  EXPECT_EQ(s.Position(), 3);
}

// Decodes sub-blocks (the code size byte first) a row at a time; every row must come exactly once.
bool DecodeRows(const Bytes& data, int w, int h, bool interlaced, Bytes& out) {
  TMemoryStream s(data);
  uint8_t cs = 0;
  EXPECT_TRUE(s.TryReadU8(cs));
  out.assign(size_t(w * h), 0xEE);
  std::vector<int> seen(static_cast<size_t>(h));
  const bool ok = DecodeGIFLZWRows(s, cs, h, w, interlaced, [&](int32_t y, const uint8_t* row) {
    ++seen[size_t(y)];
    std::memcpy(out.data() + size_t(y) * size_t(w), row, size_t(w));
  });
  EXPECT_EQ(seen, std::vector<int>(size_t(h), 1));
  return ok;
}

TEST(GifLzw, RowsDecodedThroughAWindowMatchTheWholeBuffer) {
  // Frames far larger than the decoder's window: table resets, a deferred clear whose strings reach back
  // to the start, 4096-byte strings, interlacing, surplus, cut and corrupt data.
  struct Case {
    const char* name;
    int cs, colours, w, h;
    bool interlaced;
    giftest::LzwOptions opt;
    size_t keep;  // bytes of the code stream kept (0 = all)
  };
  const Case cases[] = {
      {"resets", 8, 256, 800, 500, false, {}, 0},
      {"deferred clear", 8, 256, 600, 500, false, {true, true, true}, 0},
      {"long runs", 8, 2, 2000, 200, false, {}, 0},
      {"interlaced", 6, 64, 701, 501, true, {}, 0},
      {"no end code", 4, 16, 700, 450, false, {true, false, false}, 0},
      {"cut in the middle", 8, 256, 700, 450, false, {}, 150000},
      {"cut, interlaced", 8, 256, 700, 450, true, {}, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = size_t(c.w) * size_t(c.h);
    Bytes px = c.colours == 2 ? Bytes(n, 1) : Noise(n, c.colours, uint32_t(c.cs + c.w));
    if (c.colours == 2)
      for (size_t i = 0; i < n; i += 5000) px[i] = 0;  // a few breaks in the run
    Bytes codes = giftest::EncodeLzw(px, c.cs, c.opt);
    if (c.keep) codes.resize(c.keep);
    Bytes whole(n, 0);
    const bool wholeOk =
        DecodeGIFLZWCodes(codes.data(), codes.size(), c.cs, c.h, c.w, c.interlaced, whole.data());
    Bytes rows;
    EXPECT_EQ(DecodeRows(giftest::SubBlocks(c.cs, codes), c.w, c.h, c.interlaced, rows), wholeOk);
    EXPECT_TRUE(rows == whole);
    if (!c.keep && !c.interlaced) {
      EXPECT_TRUE(rows == px);
    }
  }
  // A code above the next free one: a failure, and still every row (the rest 0).
  giftest::BitWriter tooHigh;
  tooHigh.Put(4, 3), tooHigh.Put(1, 3), tooHigh.Put(7, 3), tooHigh.Put(5, 3);
  Bytes rows;
  EXPECT_FALSE(DecodeRows(giftest::SubBlocks(2, tooHigh.Finish()), 6, 5, false, rows));
  EXPECT_EQ(rows[0], 1);
  EXPECT_EQ(Bytes(rows.begin() + 1, rows.end()), Bytes(29, 0));
}

TEST(GifLzw, EndAfterClearAtTheEndIsAnEmptyImage) {
  giftest::BitWriter w;
  w.Put(4, 3), w.Put(5, 3);
  Bytes out;
  EXPECT_TRUE(DecodeGif(giftest::SubBlocks(2, w.Finish()), 4, 4, false, out));
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(GifLzw, RawModeTakesTheRestOfTheStreamAtCodeSize8) {
  const Bytes px = Noise(5000, 256, 5);
  Bytes data{0xAA, 0xBB};
  const Bytes codes = giftest::EncodeLzw(px, 8);
  data.insert(data.end(), codes.begin(), codes.end());
  TMemoryStream s(data);
  s.SetPosition(2);
  Bytes out(px.size());
  DecodeGIFLZW(s, 50, 100, false, out.data(), true);
  EXPECT_EQ(s.Position(), int64_t(data.size()));
  EXPECT_EQ(out, px);

  giftest::BitWriter bad;  // clear (256), 1, then code 400 with next free 258
  bad.Put(256, 9), bad.Put(1, 9), bad.Put(400, 9);
  TMemoryStream b(bad.Finish());
  DecodeGIFLZW(b, 1, 4, false, out.data(), true);
  EXPECT_EQ(b.Position(), 0);
}

}  // namespace
}  // namespace lightbox
