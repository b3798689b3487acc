// JPEG-compressed TIFF data through the TIFF load body: shared tables, strips and tiles, the photometric
// rules, and old-style whole streams; each block checked against libjpeg's own decode of it.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "formats/tiff/tiff_test_util.h"

// Designated initialisers of fixture specs leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lightbox {
namespace {

using testing::BuildTiff;
using testing::JpegFixture;
using testing::LoadTiff;
using testing::MakeJpeg;
using testing::ReferenceDecode;
using testing::TiffPage;
using testing::TiffTag;

TiffTag Short(uint16_t tag, std::vector<uint64_t> v) {
  return {tag, 3, std::move(v)};
}
TiffTag Undefined(uint16_t tag, const std::vector<uint8_t>& bytes) {
  return {tag, 7, std::vector<uint64_t>(bytes.begin(), bytes.end())};
}

TiffPage JpegPage(int w, int h, int pi, int spp, std::vector<TiffTag> extra) {
  TiffPage p;
  p.Width = w, p.Height = h;
  p.Tags = {Short(258, std::vector<uint64_t>(size_t(spp), 8)), Short(259, {7}), Short(262, {uint64_t(pi)}),
            Short(277, {uint64_t(spp)})};
  for (auto& t : extra) p.Tags.push_back(t);
  return p;
}

// The tables-only stream and one abbreviated block per fixture.
struct Blocks {
  std::vector<uint8_t> tables;
  std::vector<std::vector<uint8_t>> data;
};
Blocks MakeBlocks(JpegFixture fixture, const std::vector<std::pair<int, int>>& sizes) {
  Blocks b;
  fixture.jfif = false;
  JpegFixture t = fixture;
  t.tablesOnly = true;
  b.tables = MakeJpeg(t);
  for (auto [w, h] : sizes) {
    JpegFixture s = fixture;
    s.w = w, s.h = h, s.abbreviated = true;
    b.data.push_back(MakeJpeg(s));
  }
  return b;
}

// Block pixels (reference channel order mapped by order) against the bitmap at (x0, y0), clipped to it.
void ExpectBlock(TIEBitmap& bmp, const testing::Decoded& ref, int x0, int y0, const std::vector<int>& order) {
  ASSERT_TRUE(ref.ok);
  const int n = int(order.size());
  for (int y = 0; y < ref.h && y0 + y < bmp.Height(); ++y) {
    const uint8_t* row = bmp.Scanline(y0 + y);
    for (int x = 0; x < ref.w && x0 + x < bmp.Width(); ++x)
      for (int c = 0; c < n; ++c)
        ASSERT_EQ(row[(x0 + x) * n + c], ref.pixels[(size_t(y) * ref.w + x) * ref.comps + order[c]])
            << "pixel " << x0 + x << "," << y0 + y << " channel " << c;
  }
}

TEST(TiffJpeg, StripsWithSharedTables) {
  // 40 rows in strips of 16: the last strip is short. One decoder serves all three.
  const Blocks b = MakeBlocks({}, {{24, 16}, {24, 16}, {24, 8}});
  TiffPage p = JpegPage(24, 40, 6, 3, {Undefined(347, b.tables)});
  p.Strips = b.data;
  p.RowsPerStrip = 16;
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(r->Bitmap.Width(), 24);
  EXPECT_EQ(r->Bitmap.Height(), 40);
  EXPECT_EQ(r->Params.Width, 24);  // the blocks' sizes do not leak into the parameters
  EXPECT_EQ(r->Params.Height, 40);
  for (int i = 0; i < 3; ++i)
    ExpectBlock(r->Bitmap, ReferenceDecode(b.data[size_t(i)], JCS_RGB, 1, JDCT_ISLOW, &b.tables), 0, 16 * i,
                {2, 1, 0});
}

TEST(TiffJpeg, ThumbnailScaleOfTheFileDoesNotShrinkTheBlocks) {
  // A reduced JPEG scale asked for a thumbnail load is for JPEG files: strips still decode whole.
  const Blocks b = MakeBlocks({}, {{32, 16}, {32, 16}});
  TiffPage p = JpegPage(32, 32, 6, 3, {Undefined(347, b.tables)});
  p.Strips = b.data;
  p.RowsPerStrip = 16;
  auto r = LoadTiff(BuildTiff({p}), [](TIOParams& params) {
    params.JPEG_Scale = ioJPEG_AUTOCALC;
    params.LoadToWidth = params.LoadToHeight = 4;
  });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.Width(), 32);
  for (int i = 0; i < 2; ++i)
    ExpectBlock(r->Bitmap, ReferenceDecode(b.data[size_t(i)], JCS_RGB, 1, JDCT_ISLOW, &b.tables), 0, 16 * i,
                {2, 1, 0});
  EXPECT_EQ(r->Params.JPEG_Scale, ioJPEG_AUTOCALC);  // the caller's choice is given back
}

TEST(TiffJpeg, TilesAreClippedToTheImage) {
  const Blocks b = MakeBlocks({}, {{16, 16}, {16, 16}, {16, 16}, {16, 16}});
  TiffPage p = JpegPage(24, 20, 6, 3, {Short(322, {16}), Short(323, {16}), Undefined(347, b.tables)});
  p.Strips = b.data;
  p.Tiled = true;
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.Width(), 24);
  for (int i = 0; i < 4; ++i)
    ExpectBlock(r->Bitmap, ReferenceDecode(b.data[size_t(i)], JCS_RGB, 1, JDCT_ISLOW, &b.tables),
                16 * (i % 2), 16 * (i / 2), {2, 1, 0});
}

TEST(TiffJpeg, RgbDataTakenForYCbCrIsReadRaw) {
  // RGB samples coded without a colour transform in a frame the library reads as YCbCr: with tables and
  // photometric RGB they come back untouched, in blue-green-red order.
  const Blocks b = MakeBlocks({.in = JCS_YCbCr, .coded = JCS_YCbCr, .fullChroma = true}, {{16, 8}});
  TiffPage p = JpegPage(16, 8, 2, 3, {Undefined(347, b.tables)});
  p.Strips = b.data;
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  ExpectBlock(r->Bitmap, ReferenceDecode(b.data[0], JCS_YCbCr, 1, JDCT_ISLOW, &b.tables), 0, 0, {2, 1, 0});
}

TEST(TiffJpeg, CmykInkIsInverted) {
  const Blocks b = MakeBlocks({.in = JCS_CMYK, .coded = JCS_CMYK}, {{8, 8}});
  TiffPage p = JpegPage(8, 8, 5, 4, {Undefined(347, b.tables)});
  p.Strips = b.data;
  auto r = LoadTiff(BuildTiff({p}), [](TIOParams& params) { params.NativePixelFormat = true; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.PixelFormat(), ieCMYK);
  testing::Decoded ref = ReferenceDecode(b.data[0], JCS_CMYK, 1, JDCT_ISLOW, &b.tables);
  for (auto& v : ref.pixels) v = uint8_t(255 - v);
  ExpectBlock(r->Bitmap, ref, 0, 0, {0, 1, 2, 3});
}

TEST(TiffJpeg, PlanarStripsDecodePerPlane) {
  // RGB, one grey datastream per plane and strip: two strips of 8 rows, planes in order R, G, B.
  std::vector<std::vector<uint8_t>> planes[3];
  TiffPage p = JpegPage(16, 16, 2, 3, {Short(284, {2})});
  p.RowsPerStrip = 8;
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 2; ++k) {
      const std::vector<uint8_t> block = MakeJpeg(
          {.w = 16, .h = 8, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE, .jfif = false, .seed = j * 2 + k});
      planes[j].push_back(block);
      p.Strips.push_back(block);
    }
  auto r = LoadTiff(BuildTiff({p}));
  ASSERT_FALSE(r->Aborting);
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 3; ++j) {
      SCOPED_TRACE("strip " + std::to_string(k) + " plane " + std::to_string(j));
      const testing::Decoded ref = ReferenceDecode(planes[j][size_t(k)], JCS_GRAYSCALE);
      ASSERT_TRUE(ref.ok);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
          ASSERT_EQ(r->Bitmap.Scanline(8 * k + y)[x * 3 + (2 - j)], ref.pixels[size_t(y * 16 + x)])
              << x << "," << y;
    }
}

TEST(TiffJpeg, OldStyleWholeStream) {
  // Compression 6 with the interchange-format pointer and no strip byte counts: the datastream is found by
  // walking its markers.
  const auto jpeg = MakeJpeg({.w = 20, .h = 12});
  TiffPage p;
  p.Width = 20, p.Height = 12;
  p.Tags = {Short(258, {8, 8, 8}), Short(259, {6}), Short(262, {6}), Short(277, {3})};
  p.Strips = {jpeg};
  p.OmitByteCounts = true;
  std::vector<uint8_t> file = BuildTiff({p});
  // Point the interchange format at the strip (the builder stores strips at 8-byte aligned offsets).
  size_t at = 0;
  while (at + 3 < file.size() && !(file[at] == 0xFF && file[at + 1] == 0xD8 && file[at + 2] == 0xFF)) ++at;
  p.Tags.push_back({513, 4, {uint64_t(at)}});
  file = BuildTiff({p});
  auto r = LoadTiff(file);
  ASSERT_FALSE(r->Aborting);
  ExpectBlock(r->Bitmap, ReferenceDecode(jpeg, JCS_RGB), 0, 0, {2, 1, 0});
}

// The pieces of a one-component baseline datastream: quantisation table, DC and AC tables (16 counts and the
// values), and the entropy-coded bytes of its scan.
struct JpegPieces {
  std::vector<uint8_t> q, dc, ac, scan;
};
JpegPieces Split(const std::vector<uint8_t>& j) {
  JpegPieces p;
  size_t i = 2;
  while (i + 4 <= j.size()) {
    const uint8_t m = j[i + 1];
    const size_t n = size_t(j[i + 2]) << 8 | j[i + 3];
    const auto body = j.begin() + std::ptrdiff_t(i + 4), end = j.begin() + std::ptrdiff_t(i + 2 + n);
    if (m == 0xDB) p.q.assign(body + 1, body + 65);
    if (m == 0xC4) (body[0] == 0 ? p.dc : p.ac).assign(body + 1, end);
    if (m == 0xDA) {
      p.scan.assign(end, j.end() - 2);  // up to the end-of-image marker
      break;
    }
    i += 2 + n;
  }
  return p;
}

TEST(TiffJpeg, OldStyleFromTableOffsetsDecodesEveryTile) {
  // Two 16 x 16 tiles of a 32 x 16 gray image, each coded on its own, with the tables given by offset.
  const auto left = MakeJpeg({.w = 16, .h = 16, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE, .jfif = false});
  const auto right =
      MakeJpeg({.w = 16, .h = 16, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE, .jfif = false, .seed = 5});
  const JpegPieces a = Split(left), b = Split(right);
  ASSERT_EQ(a.q, b.q);
  ASSERT_FALSE(a.scan.empty());
  std::vector<uint8_t> blob = a.q;
  const size_t dcAt = blob.size();
  blob.insert(blob.end(), a.dc.begin(), a.dc.end());
  const size_t acAt = blob.size();
  blob.insert(blob.end(), a.ac.begin(), a.ac.end());

  auto build = [&](uint64_t base) {
    TiffPage p;
    p.Width = 32, p.Height = 16;
    p.Tags = {Short(258, {8}),         Short(259, {6}),        Short(262, {1}), Short(277, {1}),
              Short(322, {16}),        Short(323, {16}),       Short(512, {1}), {519, 4, {base}},
              {520, 4, {base + dcAt}}, {521, 4, {base + acAt}}};
    p.Strips = {a.scan, b.scan};
    p.Tiled = true;
    return BuildTiff({p});
  };
  std::vector<uint8_t> file = build(0);
  file = build(file.size());
  file.insert(file.end(), blob.begin(), blob.end());
  auto r = LoadTiff(file);
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.Width(), 32);
  ExpectBlock(r->Bitmap, ReferenceDecode(left, JCS_RGB), 0, 0, {2, 1, 0});
  ExpectBlock(r->Bitmap, ReferenceDecode(right, JCS_RGB), 16, 0, {2, 1, 0});
}

TEST(TiffJpeg, OldStyleStripsAreEachJudgedByTheirOwnRows) {
  // A 2048 x 512 grey page in 64 strips of 8 rows behind one interchange-format header whose frame is the
  // whole page: strip 0 starts with the scan header, which the later strips share. Each strip holds far
  // fewer bytes than the whole page's frame would need, so only a strip judged by its own rows decodes.
  constexpr int kW = 2048, kRows = 8, kStrips = 64;
  std::vector<std::vector<uint8_t>> jpegs;
  for (int i = 0; i < kStrips; ++i)
    jpegs.push_back(MakeJpeg({.w = kW,
                              .h = kRows,
                              .in = JCS_GRAYSCALE,
                              .coded = JCS_GRAYSCALE,
                              .jfif = false,
                              .quality = 1,
                              .seed = i}));
  auto find = [](const std::vector<uint8_t>& j, uint8_t marker) {
    for (size_t i = 2; i + 4 <= j.size();) {
      if (j[i + 1] == marker) return i;
      i += 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
    }
    return size_t(0);
  };
  const size_t sos = find(jpegs[0], 0xDA), sof = find(jpegs[0], 0xC0);
  ASSERT_TRUE(sos > 0 && sof > 0);
  std::vector<uint8_t> header(jpegs[0].begin(), jpegs[0].begin() + std::ptrdiff_t(sos));
  header[sof + 5] = uint8_t((kRows * kStrips) >> 8), header[sof + 6] = uint8_t(kRows * kStrips);
  TiffPage p;
  p.Width = kW, p.Height = kRows * kStrips, p.RowsPerStrip = kRows;
  for (int i = 0; i < kStrips; ++i) {
    const std::vector<uint8_t>& j = jpegs[size_t(i)];
    const size_t from = i == 0 ? sos : sos + 2 + (size_t(j[sos + 2]) << 8 | j[sos + 3]);
    p.Strips.emplace_back(j.begin() + std::ptrdiff_t(from), j.end() - 2);  // up to the end-of-image marker
  }
  auto build = [&](uint64_t at) {
    TiffPage q = p;
    q.Tags = {Short(258, {8}), Short(259, {6}), Short(262, {1}),          Short(277, {1}),
              Short(512, {1}), {513, 4, {at}},  {514, 4, {header.size()}}};
    return BuildTiff({q});
  };
  std::vector<uint8_t> file = build(0);
  file = build(file.size());
  file.insert(file.end(), header.begin(), header.end());
  auto r = LoadTiff(file);
  ASSERT_FALSE(r->Aborting) << r->Reason;
  ASSERT_EQ(r->Bitmap.Height(), kRows * kStrips);
  for (int i = 0; i < kStrips; ++i) {
    SCOPED_TRACE(i);
    ExpectBlock(r->Bitmap, ReferenceDecode(jpegs[size_t(i)], JCS_RGB), 0, i * kRows, {2, 1, 0});
  }
}

TEST(TiffJpeg, DamagedBlocksFailCleanly) {
  const Blocks b = MakeBlocks({}, {{16, 16}});
  for (size_t cut : {size_t(0), size_t(5), b.data[0].size() / 2}) {
    TiffPage p = JpegPage(16, 16, 6, 3,
                          {Undefined(347, std::vector<uint8_t>(b.tables.begin(), b.tables.begin() + 20))});
    p.Strips = {std::vector<uint8_t>(b.data[0].begin(), b.data[0].begin() + std::max<size_t>(cut, 1))};
    auto r = LoadTiff(BuildTiff({p}));
    EXPECT_TRUE(r->Aborting) << cut;
  }
}

}  // namespace
}  // namespace lightbox
