// Strips and tiles decoded on several threads give the bytes of the decode in file order.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <unordered_map>

#include "formats/tiff/tiff_test_util.h"
#include "image/settings.h"

namespace lightbox {
namespace {

using testing::BuildTiff;
using testing::LoadTiff;
using testing::TiffPage;
using testing::TiffTag;

// Above the size from which the decode goes parallel.
constexpr int kW = 1700, kH = 1250;

TiffTag Short(uint16_t tag, std::vector<uint64_t> v) {
  return {tag, 3, std::move(v)};
}

// Smooth, noisy samples: compressible, but every strip's data differs.
std::vector<uint8_t> Samples(int w, int h, int spp) {
  std::vector<uint8_t> v(size_t(w) * size_t(h) * size_t(spp));
  uint32_t seed = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const size_t px = i / size_t(spp), x = px % size_t(w), y = px / size_t(w);
    v[i] = uint8_t(x / 7 + y / 5 + (i % size_t(spp)) * 40 + ((seed >> 16) & 7));
  }
  return v;
}

// TIFF LZW (most significant bit first, early change, a clear at the start and when the table is full).
std::vector<uint8_t> Lzw(const uint8_t* in, size_t n) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0, width = 9, next = 258;
  auto put = [&](uint32_t code) {
    acc = acc << width | code;
    bits += width;
    while (bits >= 8) out.push_back(uint8_t(acc >> (bits - 8))), bits -= 8;
  };
  std::unordered_map<uint32_t, int> dict;  // prefix code << 8 | byte
  put(256);
  int w = -1;
  for (size_t i = 0; i < n; ++i) {
    if (w < 0) {
      w = in[i];
      continue;
    }
    const uint32_t key = uint32_t(w) << 8 | in[i];
    if (auto it = dict.find(key); it != dict.end()) {
      w = it->second;
      continue;
    }
    put(uint32_t(w));
    dict[key] = next++;
    if (next == 512) width = 10;
    if (next == 1024) width = 11;
    if (next == 2048) width = 12;
    if (next >= 4094) put(256), dict.clear(), next = 258, width = 9;
    w = in[i];
  }
  if (w >= 0) put(uint32_t(w));
  put(257);
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

std::vector<uint8_t> Zip(const uint8_t* in, size_t n) {
  uLongf len = compressBound(uLong(n));
  std::vector<uint8_t> z(len);
  compress2(z.data(), &len, in, uLong(n), 6);
  z.resize(len);
  return z;
}

// PackBits, literal runs only.
std::vector<uint8_t> Pack(const uint8_t* in, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; i += 128) {
    const size_t k = std::min<size_t>(128, n - i);
    out.push_back(uint8_t(k - 1));
    out.insert(out.end(), in + i, in + i + k);
  }
  return out;
}

void Differencing(std::vector<uint8_t>& v, int w, int spp) {
  const size_t row = size_t(w) * size_t(spp);
  for (size_t r = 0; r < v.size(); r += row)
    for (size_t i = row - 1; i >= size_t(spp); --i) v[r + i] = uint8_t(v[r + i] - v[r + i - size_t(spp)]);
}

using Codec = std::vector<uint8_t> (*)(const uint8_t*, size_t);

// Strips of rowsPerStrip rows (one sequence per plane when planar).
TiffPage Strips(int spp, int compression, Codec codec, int rowsPerStrip, bool predictor, bool planar) {
  TiffPage p;
  p.Width = kW, p.Height = kH, p.RowsPerStrip = rowsPerStrip;
  p.Tags = {Short(258, std::vector<uint64_t>(size_t(spp), 8)), Short(259, {uint64_t(compression)}),
            Short(262, {spp == 1 ? 1u : 2u}), Short(277, {uint64_t(spp)}), Short(284, {planar ? 2u : 1u})};
  if (predictor) p.Tags.push_back(Short(317, {2}));
  const int planes = planar ? spp : 1, perPixel = planar ? 1 : spp;
  for (int j = 0; j < planes; ++j) {
    std::vector<uint8_t> s = Samples(kW, kH, perPixel);
    if (planar)
      for (uint8_t& b : s) b = uint8_t(b + 50 * j);
    if (predictor) Differencing(s, kW, perPixel);
    const size_t row = size_t(kW) * size_t(perPixel);
    for (int y = 0; y < kH; y += rowsPerStrip) {
      const size_t rows = size_t(std::min(rowsPerStrip, kH - y));
      p.Strips.push_back(codec(s.data() + size_t(y) * row, rows * row));
    }
  }
  return p;
}

// Deflate tiles, the edge tiles partly outside the image.
TiffPage Tiles(int spp, int tile) {
  TiffPage p;
  p.Width = kW, p.Height = kH, p.Tiled = true;
  p.Tags = {Short(258, std::vector<uint64_t>(size_t(spp), 8)),
            Short(259, {8}),
            Short(262, {2}),
            Short(277, {uint64_t(spp)}),
            Short(322, {uint64_t(tile)}),
            Short(323, {uint64_t(tile)})};
  const std::vector<uint8_t> s = Samples(kW, kH, spp);
  std::vector<uint8_t> t(size_t(tile) * size_t(tile) * size_t(spp));
  for (int ty = 0; ty < kH; ty += tile)
    for (int tx = 0; tx < kW; tx += tile) {
      std::fill(t.begin(), t.end(), 0);
      for (int y = 0; y < tile && ty + y < kH; ++y)
        for (int x = 0; x < tile && tx + x < kW; ++x)
          std::memcpy(&t[(size_t(y) * size_t(tile) + size_t(x)) * size_t(spp)],
                      &s[(size_t(ty + y) * size_t(kW) + size_t(tx + x)) * size_t(spp)], size_t(spp));
      p.Strips.push_back(Zip(t.data(), t.size()));
    }
  return p;
}

struct Decoded {
  std::vector<uint8_t> pixels, alpha;
  bool aborting = false;
  std::string reason;
};

Decoded Decode(const std::vector<uint8_t>& file, int32_t threads, int64_t minFileSize = -1, int w = kW,
               int h = kH) {
  auto& g = IEGlobalSettings();
  const int64_t oldMin = g.DefMinFileSize;
  g.DefMinFileSize = minFileSize;
  auto r = LoadTiff(file, {}, {.DecodeThreads = threads});
  g.DefMinFileSize = oldMin;
  Decoded d;
  d.aborting = r->Aborting;
  TIEBitmap& b = r->Bitmap;
  EXPECT_EQ(b.Width(), w);
  EXPECT_EQ(b.Height(), h);
  const size_t rowBytes = size_t(b.Width()) * size_t(b.BitCount()) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* p = b.Scanline(y);
    d.pixels.insert(d.pixels.end(), p, p + rowBytes);
  }
  if (TIEBitmap* a = b.AlphaChannelOpt())
    for (int32_t y = 0; y < a->Height(); ++y) {
      const uint8_t* p = a->Scanline(y);
      d.alpha.insert(d.alpha.end(), p, p + a->Width());
    }
  return d;
}

TEST(TiffParallel, EveryLayoutMatchesTheSerialDecode) {
  struct Case {
    const char* name;
    TiffPage page;
  } cases[] = {
      {"lzw + predictor, rgb", Strips(3, 5, Lzw, 16, true, false)},
      {"lzw, rgba", Strips(4, 5, Lzw, 7, false, false)},
      {"deflate + predictor, grey", Strips(1, 8, Zip, 8, true, false)},
      {"packbits, rgb, one row per strip", Strips(3, 32773, Pack, 1, false, false)},
      {"deflate tiles, rgb", Tiles(3, 128)},
      {"lzw planar rgb", Strips(3, 5, Lzw, 32, false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = BuildTiff({c.page});
    const Decoded serial = Decode(file, 1);
    ASSERT_FALSE(serial.aborting);
    // Something was decoded: the last row is not the zeroes of a fresh bitmap.
    ASSERT_NE(std::count(serial.pixels.end() - kW, serial.pixels.end(), 0), kW);
    for (int32_t threads : {0, 3}) {
      const Decoded parallel = Decode(file, threads);
      EXPECT_FALSE(parallel.aborting);
      EXPECT_TRUE(parallel.pixels == serial.pixels) << threads << " threads";
      EXPECT_TRUE(parallel.alpha == serial.alpha) << threads << " threads";
    }
  }
}

TEST(TiffParallel, BitmapInTheFileStoreDecodesTheSame) {
  // Each thread maps its own rows of the file store; a failing strip's later rows are cleared through
  // the caller's own mapping after the workers are done.
  TiffPage corrupt = Strips(3, 5, Lzw, 16, true, false);
  corrupt.Strips[5] = {0x80, 0x7F, 0xC0, 0x00};  // clear, then code 511
  struct Case {
    const char* name;
    TiffPage page;
  } cases[] = {
      {"deflate + predictor, rgb", Strips(3, 8, Zip, 16, true, false)},
      {"uncompressed grey",
       Strips(
           1, 1, [](const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }, 9, false, false)},
      {"corrupt lzw strip", corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = BuildTiff({c.page});
    const Decoded memory = Decode(file, 1);
    for (int32_t threads : {1, 3, 0}) {
      const Decoded stored = Decode(file, threads, 0);
      EXPECT_EQ(stored.aborting, memory.aborting) << threads << " threads";
      EXPECT_TRUE(stored.pixels == memory.pixels) << threads << " threads";
    }
  }
}

TEST(TiffParallel, CorruptStripEndsTheLoadAsInFileOrder) {
  // A bad code right after a clear in the sixth strip: the rows before it are kept, none after it, though
  // other threads decoded strips further down by then.
  TiffPage page = Strips(3, 5, Lzw, 16, true, false);
  page.Strips[5] = {0x80, 0x7F, 0xC0, 0x00};  // clear, then code 511
  const std::vector<uint8_t> file = BuildTiff({page});
  const Decoded serial = Decode(file, 1);
  ASSERT_TRUE(serial.aborting);
  const size_t rowBytes = size_t(kW) * 3;
  EXPECT_EQ(std::count(serial.pixels.begin() + int64_t(5 * 16 * rowBytes), serial.pixels.end(), 0),
            int64_t(serial.pixels.size() - 5 * 16 * rowBytes));
  for (int32_t threads : {0, 3}) {
    const Decoded parallel = Decode(file, threads);
    EXPECT_TRUE(parallel.aborting);
    EXPECT_TRUE(parallel.pixels == serial.pixels) << threads << " threads";
  }
}

TEST(TiffParallel, LargeImageWithACorruptStrip) {
  // A bitmap this large is not cleared before decoding; strips past a failing one must still end up as
  // the decode in file order leaves them. Every strip holds the same data, encoded once.
  constexpr int w = 2400, h = 2400, rows = 16;
  const std::vector<uint8_t> block = Samples(w, rows, 3);
  const std::vector<uint8_t> lzw = Lzw(block.data(), block.size());
  TiffPage page;
  page.Width = w, page.Height = h, page.RowsPerStrip = rows;
  page.Tags = {Short(258, {8, 8, 8}), Short(259, {5}), Short(262, {2}), Short(277, {3})};
  page.Strips.assign(h / rows, lzw);
  const Decoded whole = Decode(BuildTiff({page}), 1, -1, w, h);
  ASSERT_FALSE(whole.aborting);
  EXPECT_TRUE(Decode(BuildTiff({page}), 0, -1, w, h).pixels == whole.pixels);

  page.Strips[5] = {0x80, 0x7F, 0xC0, 0x00};  // clear, then code 511
  const std::vector<uint8_t> file = BuildTiff({page});
  const Decoded serial = Decode(file, 1, -1, w, h);
  ASSERT_TRUE(serial.aborting);
  const size_t cut = size_t(5 * rows) * size_t(w) * 3;
  EXPECT_TRUE(std::equal(serial.pixels.begin(), serial.pixels.begin() + int64_t(cut), whole.pixels.begin()));
  EXPECT_EQ(std::count(serial.pixels.begin() + int64_t(cut), serial.pixels.end(), 0),
            int64_t(serial.pixels.size() - cut));
  const Decoded parallel = Decode(file, 0, -1, w, h);
  EXPECT_TRUE(parallel.aborting);
  EXPECT_TRUE(parallel.pixels == serial.pixels);
}

}  // namespace
}  // namespace lightbox
