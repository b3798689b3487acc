// PSD / PSB reader: documents built in memory, one feature at a time.
#include "formats/psd/psd_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/settings.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
}
void Put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, uint32_t(v >> 32)), Put32(b, uint32_t(v));
}
void Append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}
void Append(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

Bytes Resource(uint16_t id, const Bytes& data, const std::string& name = "") {
  Bytes b;
  Append(b, std::string("8BIM"));
  Put16(b, id);
  b.push_back(uint8_t(name.size()));
  Append(b, name);
  if ((1 + name.size()) % 2) b.push_back(0);
  Put32(b, uint32_t(data.size()));
  Append(b, data);
  if (data.size() % 2) b.push_back(0);
  return b;
}

// PackBits of one row: literal runs only, so every byte of the row is in the data.
Bytes Pack(const uint8_t* row, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; i += 128) {
    const size_t k = std::min<size_t>(128, n - i);
    out.push_back(uint8_t(k - 1));
    out.insert(out.end(), row + i, row + i + k);
  }
  return out;
}

// PackBits of one row with runs of 3 to 128 equal bytes and literals between them.
Bytes PackRuns(const uint8_t* row, size_t n) {
  Bytes out;
  size_t i = 0;
  while (i < n) {
    size_t r = 1;
    while (i + r < n && r < 128 && row[i + r] == row[i]) ++r;
    if (r >= 3) {
      out.push_back(uint8_t(257 - r));
      out.push_back(row[i]);
      i += r;
      continue;
    }
    size_t j = i;
    while (j < n && j - i < 128 && !(j + 2 < n && row[j] == row[j + 1] && row[j] == row[j + 2])) ++j;
    out.push_back(uint8_t(j - i - 1));
    out.insert(out.end(), row + i, row + j);
    i = j;
  }
  return out;
}

// Runs of 37 equal samples between stretches of noise, different in every channel.
Bytes MixedPlane(uint32_t w, uint32_t h, int channel) {
  Bytes p(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p[size_t(y) * w + x] = (x / 37 + y) % 2 ? uint8_t((x * 131 + y * 71 + channel * 29) * 2654435761u >> 24)
                                              : uint8_t(y * 3 + x / 37 + channel);
  return p;
}

struct Doc {
  bool psb = false;
  bool runs = false;  // PackBits with runs (else literals only)
  uint16_t channels = 3, depth = 8, mode = 3;
  uint32_t width = 2, height = 2;
  Bytes colorData, resources, layers;
  // With no layers given: a layer section of a merged-transparency block alone, so that the channel after
  // the colours is the merged image's transparency.
  bool transparent = false;
  int compression = 0;
  std::vector<Bytes> planes;  // one plane per channel: rows of ceil(width * depth / 8) bytes

  Bytes Build() const {
    Bytes b;
    Append(b, std::string("8BPS"));
    Put16(b, psb ? 2 : 1);
    b.insert(b.end(), 6, 0);
    Put16(b, channels);
    Put32(b, height);
    Put32(b, width);
    Put16(b, depth);
    Put16(b, mode);
    Put32(b, uint32_t(colorData.size()));
    Append(b, colorData);
    Put32(b, uint32_t(resources.size()));
    Append(b, resources);
    Bytes section = layers;
    if (transparent && section.empty()) {
      psb ? Put64(section, 0) : Put32(section, 0);  // no layer info
      Put32(section, 0);                            // no global mask
      Append(section, std::string("8BIMMtrn"));
      psb ? Put64(section, 0) : Put32(section, 0);
    }
    if (psb)
      Put64(b, section.size());
    else
      Put32(b, uint32_t(section.size()));
    Append(b, section);
    Put16(b, uint16_t(compression));
    const size_t rowLen = (size_t(width) * depth + 7) / 8;
    if (compression == 0) {
      for (const auto& p : planes) Append(b, p);
    } else {
      std::vector<Bytes> rows;
      for (const auto& p : planes)
        for (uint32_t y = 0; y < height; ++y)
          rows.push_back(runs ? PackRuns(p.data() + y * rowLen, rowLen)
                              : Pack(p.data() + y * rowLen, rowLen));
      for (const auto& r : rows) psb ? Put32(b, uint32_t(r.size())) : Put16(b, uint32_t(r.size()));
      for (const auto& r : rows) Append(b, r);
    }
    return b;
  }
};

struct Result {
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  std::string reason;
};

void Decode(const Bytes& data, Result& r, bool native = true, TIELayerList* layers = nullptr,
            const TIELoadLimits* limits = nullptr) {
  TIEMemoryView s(data.data(), data.size());
  r.params.NativePixelFormat = native;
  TProgressRec p;
  p.Aborting = &r.aborting;
  p.Reason = &r.reason;
  p.Limits = limits;
  DecodePsdStream(s, &r.bmp, r.params, layers, false, p);
}

void Load(const Bytes& data, Result& r) {
  TIEMemoryView s(data.data(), data.size());
  TProgressRec p;
  p.Aborting = &r.aborting;
  p.Reason = &r.reason;
  TIELoadContext ctx{s, r.bmp, r.params, p, {}};
  LoadBodyPSD(ctx);
}

TEST(PsdReader, ColourModesGiveTheirPixelFormats) {
  // 2x1 images; each case lists the planes and what the first pixel must read as.
  struct Case {
    const char* name;
    uint16_t mode, depth, channels;
    std::vector<Bytes> planes;
    TIEPixelFormat format;
    Bytes firstPixel;  // the bitmap's bytes of pixel 0
    int alpha0;        // alpha of pixel 0, -1 for none
  };
  auto f32 = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    Bytes b;
    Put32(b, u);
    return b;
  };
  Bytes half = f32(0.5f), one = f32(1.0f), nan = f32(std::nanf(""));
  Bytes floats = half;
  Append(floats, one);
  Bytes nans = nan;
  Append(nans, f32(-3.f));
  const uint16_t g = uint16_t(std::pow(0.5, 256.0 / 563.0) * 65535.0);
  const std::vector<Case> cases = {
      {"rgb+alpha", 3, 8, 4, {{10, 11}, {20, 21}, {30, 31}, {0, 255}}, ie24RGB, {30, 20, 10}, 0},
      {"gray+alpha", 1, 8, 2, {{7, 8}, {255, 200}}, ie8g, {7}, 255},
      {"duotone", 8, 8, 1, {{9, 8}}, ie8g, {9}, -1},
      {"multichannel", 7, 8, 1, {{5, 6}}, ie8g, {5}, -1},
      {"cmyk", 4, 8, 4, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, ieCMYK, {1, 3, 5, 7}, -1},
      {"lab", 9, 8, 3, {{50, 0}, {128, 0}, {200, 0}}, ieCIELab, {50, 0, 72}, -1},
      {"gray16", 1, 16, 2, {{0x12, 0x34, 0, 0}, {0xFF, 0xFF, 0, 0}}, ie16g, {0x34, 0x12}, 0xFF},
      {"rgb16", 3, 16, 3, {{1, 2, 0, 0}, {3, 4, 0, 0}, {5, 6, 0, 0}}, ie48RGB, {2, 1, 4, 3, 6, 5}, -1},
      {"cmyk16",
       4,
       16,
       4,
       {{1, 9, 0, 0}, {2, 9, 0, 0}, {3, 9, 0, 0}, {4, 9, 0, 0}},
       ieCMYK,
       {1, 2, 3, 4},
       -1},
      {"multichannel16", 7, 16, 1, {{0x12, 0x34, 0, 0}}, ie16g, {0x34, 0x12}, -1},
      {"gray32", 1, 32, 1, {floats}, ie16g, {uint8_t(g), uint8_t(g >> 8)}, -1},
      {"rgb32",
       3,
       32,
       4,
       {floats, floats, nans, Bytes{0x3F, 0x80, 0, 0, 0, 0, 0, 0}},
       ie48RGB,
       {uint8_t(g), uint8_t(g >> 8), uint8_t(g), uint8_t(g >> 8), 0, 0},
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.mode = c.mode, d.depth = c.depth, d.channels = c.channels, d.planes = c.planes;
    d.height = 1;
    d.transparent = c.alpha0 >= 0;
    Result r;
    Decode(d.Build(), r);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bmp.PixelFormat(), c.format);
    EXPECT_EQ(Bytes(r.bmp.Scanline(0), r.bmp.Scanline(0) + c.firstPixel.size()), c.firstPixel);
    if (c.alpha0 < 0) {
      EXPECT_EQ(r.bmp.AlphaChannelOpt(), nullptr);
    } else {
      ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(0)[0], c.alpha0);
    }
    EXPECT_EQ(r.params.BitsPerSample, c.depth);
    EXPECT_EQ(r.params.SamplesPerPixel, c.channels);
  }
}

TEST(PsdReader, TransparentMergedImagesLoseTheirWhiteMatte) {
  // 2x1 transparent documents: pixel 0 half transparent, stored composited over white; pixel 1 fully
  // transparent, whose colour stays as stored. Wide samples are compared as 16-bit words.
  auto f32 = [](std::initializer_list<float> vs) {
    Bytes b;
    for (float v : vs) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      Put32(b, u);
    }
    return b;
  };
  struct Case {
    const char* name;
    uint16_t mode, depth;
    std::vector<Bytes> planes;  // colour planes, then the transparency
    std::vector<int> first;     // the bitmap's samples of pixel 0
    int alpha0;
    int tolerance;
  };
  const int g = int(std::pow(0.5, 256.0 / 563.0) * 65535.0);
  const std::vector<Case> cases = {
      {"rgb", 3, 8, {{255, 9}, {127, 9}, {127, 9}, {128, 0}}, {0, 0, 255}, 128, 0},
      {"gray", 1, 8, {{191, 9}, {128, 0}}, {127}, 128, 0},
      {"cmyk", 4, 8, {{255, 9}, {191, 9}, {127, 9}, {0, 9}, {128, 0}}, {255, 127, 0, 0}, 128, 0},
      // Lab's a and b are signed around 0, their white: 32 and -32 about double (63.75 and -63.75).
      {"lab", 9, 8, {{191, 9}, {160, 9}, {96, 9}, {128, 0}}, {127, 63, 192}, 128, 0},
      // The whole 16-bit transparency (0x4080) is used, not only its high byte (0x40 would give 31620).
      {"gray16", 1, 16, {{0xDE, 0xBF, 0, 9}, {0x40, 0x80, 0, 0}}, {31751}, 0x40, 0},
      // Float colour loses its matte while linear, then is gamma-encoded; float transparency stays linear.
      {"rgb32",
       3,
       32,
       {f32({0.75f, 0}), f32({1.f, 0}), f32({0.25f, 0}), f32({0.5f, 0})},
       {g, 65535, 0},
       127,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.mode = c.mode, d.depth = c.depth, d.channels = uint16_t(c.planes.size()), d.planes = c.planes;
    d.height = 1, d.transparent = true;
    Result r;
    Decode(d.Build(), r);
    ASSERT_FALSE(r.aborting);
    ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(0)[0], c.alpha0);
    EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(0)[1], 0);
    const uint8_t* row = r.bmp.Scanline(0);
    for (size_t k = 0; k < c.first.size(); ++k) {
      uint16_t v = row[k];
      if (c.depth > 8 && (r.bmp.PixelFormat() == ie16g || r.bmp.PixelFormat() == ie48RGB))
        std::memcpy(&v, row + 2 * k, 2);
      EXPECT_NEAR(v, c.first[k], c.tolerance) << k;
    }
    if (c.depth == 8) {
      EXPECT_EQ(row[c.first.size()], 9);  // pixel 1 as stored
    }
  }
}

TEST(PsdReader, FloatLayerTransparencyIsLinear) {
  // A 32-bit layer whose transparency is 0.5 and colour 0.5: colour is gamma-encoded, transparency not.
  Doc d;
  d.depth = 32, d.width = 1, d.height = 1;
  d.planes.assign(3, Bytes(4, 0));
  const Bytes half = {0x3F, 0, 0, 0};
  Bytes records, data;
  Put32(records, 0), Put32(records, 0), Put32(records, 1), Put32(records, 1);
  Put16(records, 4);
  for (int id : {-1, 0, 1, 2}) {
    Put16(records, uint16_t(id));
    Put32(records, 2 + 4);
    Put16(data, 0);
    Append(data, half);
  }
  Append(records, std::string("8BIMnorm"));
  records.insert(records.end(), {255, 0, 0, 0});
  Put32(records, 12), Put32(records, 0), Put32(records, 0), Append(records, Bytes{1, 'A', 0, 0});
  Bytes info;
  Put16(info, 1);
  Append(info, records);
  Append(info, data);
  Put32(d.layers, uint32_t(info.size()));
  Append(d.layers, info);
  Put32(d.layers, 0);
  const Bytes file = d.Build();
  TIEMemoryView s(file.data(), file.size());
  TIEBitmap bmp;
  TIOParams params;
  params.NativePixelFormat = true;
  bool aborting = false;
  TProgressRec p;
  p.Aborting = &aborting;
  TIELayerList layers;
  DecodePsdStream(s, &bmp, params, &layers, true, p);
  ASSERT_FALSE(aborting);
  ASSERT_EQ(layers.size(), 1u);
  const TIEBitmap& l = layers[0]->Bitmap;
  ASSERT_EQ(l.PixelFormat(), ie48RGB);
  ASSERT_NE(l.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(l.AlphaChannelOpt()->Scanline(0)[0], 127);
  uint16_t red;
  std::memcpy(&red, l.Scanline(0), 2);
  EXPECT_EQ(red, uint16_t(std::pow(0.5, 256.0 / 563.0) * 65535.0));
}

TEST(PsdReader, ExtraChannelsOfAnOpaqueDocumentAreNotTransparency) {
  // A saved selection after RGB, a spot colour after CMYK, 16-bit gray's second channel: without the
  // document's transparency they show nowhere, and the colour is as stored.
  struct Case {
    const char* name;
    uint16_t mode, depth;
    std::vector<Bytes> planes;
    Bytes first;
    bool layersWithPositiveCount;
  };
  const std::vector<Case> cases = {
      {"rgb+selection", 3, 8, {{10, 11}, {20, 21}, {30, 31}, {0, 128}}, {30, 20, 10}, false},
      {"cmyk+spot", 4, 8, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {0, 9}}, {1, 3, 5, 7}, false},
      {"gray16+extra", 1, 16, {{0x12, 0x34, 0, 0}, {0x10, 0, 0, 0}}, {0x34, 0x12}, false},
      {"rgb+selection, layers", 3, 8, {{10, 11}, {20, 21}, {30, 31}, {0, 128}}, {30, 20, 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.mode = c.mode, d.depth = c.depth, d.channels = uint16_t(c.planes.size()), d.planes = c.planes;
    d.height = 1;
    if (c.layersWithPositiveCount) {
      // A layer info with no layers (count 0), then an unrelated block.
      Put32(d.layers, 2), Put16(d.layers, 0), Put32(d.layers, 0);
      Append(d.layers, std::string("8BIMPatt")), Put32(d.layers, 0);
    }
    Result r;
    Decode(d.Build(), r);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bmp.AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(r.params.PSD_HasPremultipliedAlpha);
    EXPECT_EQ(Bytes(r.bmp.Scanline(0), r.bmp.Scanline(0) + c.first.size()), c.first);
  }
}

TEST(PsdReader, BitmapModeInvertsTheBits) {
  Doc d;
  d.mode = 0, d.depth = 1, d.channels = 1, d.width = 10, d.height = 1;
  d.planes = {{0xC0, 0x40}};  // set bits are black
  Result r;
  Decode(d.Build(), r);
  ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
  EXPECT_EQ(r.bmp.Scanline(0)[0], 0x3F);
  EXPECT_EQ(r.bmp.Scanline(0)[1] & 0xC0, 0x80);
}

TEST(PsdReader, IndexedImageTakesPaletteAndTransparentIndex) {
  Doc d;
  d.mode = 2, d.channels = 1, d.width = 3, d.height = 1;
  d.colorData.assign(768, 0);
  d.colorData[5] = 200;        // red of entry 5
  d.colorData[256 + 5] = 100;  // green
  d.colorData[512 + 5] = 50;   // blue
  d.resources = Resource(1047, Bytes{0, 5});
  d.planes = {{5, 1, 5}};
  Result r;
  Decode(d.Build(), r);
  ASSERT_EQ(r.bmp.PixelFormat(), ie8p);
  const TRGB c = r.bmp.Palette(5);
  EXPECT_EQ(c.r, 200);
  EXPECT_EQ(c.g, 100);
  EXPECT_EQ(c.b, 50);
  ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
  const uint8_t* a = r.bmp.AlphaChannelOpt()->Scanline(0);
  EXPECT_EQ(Bytes(a, a + 3), (Bytes{0, 255, 0}));
}

TEST(PsdReader, PackBitsInPsdAndPsbDecodeAlike) {
  Doc d;
  d.width = 300, d.height = 3;  // rows longer than one literal run
  for (int c = 0; c < 3; ++c) {
    Bytes p(size_t(d.width) * d.height);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * (c + 3));
    d.planes.push_back(p);
  }
  Result raw;
  Decode(d.Build(), raw);
  for (bool psb : {false, true}) {
    SCOPED_TRACE(psb);
    d.psb = psb;
    d.compression = 1;
    Result r;
    Decode(d.Build(), r);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.params.PSD_LargeDocumentFormat, psb);
    for (int32_t y = 0; y < 3; ++y)
      EXPECT_EQ(0, std::memcmp(r.bmp.Scanline(y), raw.bmp.Scanline(y), 900)) << y;
  }
}

TEST(PsdReader, PackBitsRunsStopAtTheRowEnd) {
  // Two gray rows of 4 pixels: the first asks for 129 + 2 copies and keeps 4, the second is a literal of 4
  // with no byte left (its row stays 0). A table claiming more bytes than the file holds is refused.
  Doc d;
  d.mode = 1, d.channels = 1, d.width = 4, d.height = 2, d.compression = 0;
  Bytes head = d.Build();
  head.resize(head.size() - 2);  // drop the compression word and (empty) pixel data
  Put16(head, 1);
  Bytes b = head;
  Put16(b, 4);
  Put16(b, 1);
  Append(b, Bytes{0x80, 7, 0xFF, 9});
  Append(b, Bytes{0x03});
  Result r;
  Decode(b, r);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bmp.PixelFormat(), ie8g);
  EXPECT_EQ(Bytes(r.bmp.Scanline(0), r.bmp.Scanline(0) + 4), (Bytes{7, 7, 7, 7}));
  EXPECT_EQ(Bytes(r.bmp.Scanline(1), r.bmp.Scanline(1) + 4), (Bytes{0, 0, 0, 0}));

  Bytes cut = head;
  Put16(cut, 4);
  Put16(cut, 2);
  Append(cut, Bytes{0x80, 7, 0xFF, 9, 0x03});  // one byte short of the table's 6
  Result rc;
  Decode(cut, rc);
  EXPECT_TRUE(rc.aborting);
  EXPECT_TRUE(rc.bmp.IsEmpty());
}

TEST(PsdReader, ManyThreadsDecodeTheSameMergedImageAsOne) {
  // Over 2 MP, RGBA: decoded in bands of rows on several threads; raw and PackBits (with runs), PSD and
  // PSB. Every pixel and alpha value matches the planes, on one thread and on all; a file cut inside the
  // last channel fails alike.
  Doc d;
  d.width = 1601, d.height = 1300, d.channels = 4, d.runs = true, d.transparent = true;
  for (int c = 0; c < 4; ++c) d.planes.push_back(MixedPlane(d.width, d.height, c));
  // The white matte comes out of every pixel whose alpha is neither 0 nor 255.
  auto colour = [&](int plane, size_t i) {
    const int c = d.planes[size_t(plane)][i], a = d.planes[3][i];
    return a == 0 || a == 255 ? c : int(std::clamp(std::floor((c - 255.0 + a) * 255.0 / a), 0.0, 255.0));
  };
  for (int compression : {0, 1})
    for (bool psb : {false, true}) {
      SCOPED_TRACE(compression * 2 + psb);
      d.compression = compression, d.psb = psb;
      const Bytes file = d.Build();
      for (int32_t threads : {1, 0, 3}) {
        SCOPED_TRACE(threads);
        Result r, cut;
        const TIELoadLimits limits = TIELoadLimits{-1, threads}.Resolved();
        Decode(file, r, true, nullptr, &limits);
        Decode(Bytes(file.begin(), file.end() - 100), cut, true, nullptr, &limits);
        ASSERT_FALSE(r.aborting);
        ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
        ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
        for (int32_t y = 0; y < int32_t(d.height); ++y) {
          const uint8_t* row = r.bmp.Scanline(y);
          const uint8_t* alpha = r.bmp.AlphaChannelOpt()->Scanline(y);
          for (uint32_t x = 0; x < d.width; ++x) {
            const size_t i = size_t(y) * d.width + x;
            ASSERT_TRUE(row[3 * x] == colour(2, i) && row[3 * x + 1] == colour(1, i) &&
                        row[3 * x + 2] == colour(0, i) && alpha[x] == d.planes[3][i])
                << x << "," << y;
          }
        }
        EXPECT_TRUE(cut.aborting);
      }
    }
}

TEST(PsdReader, RowsClaimingMoreBytesThanTheyUseDecodeAsTheirData) {
  // A PackBits row whose count runs far past what its row can use (bytes of junk after its data) decodes
  // like the same row without them, and the rows after it are found where the counts put them.
  Doc d;
  d.mode = 1, d.channels = 1, d.width = 100, d.height = 4, d.runs = true;
  d.planes = {MixedPlane(d.width, d.height, 0)};
  d.compression = 1;
  Result plain;
  Decode(d.Build(), plain);
  ASSERT_FALSE(plain.aborting);
  Doc head = d;
  head.compression = 0, head.planes.clear();
  Bytes b = head.Build();
  b.resize(b.size() - 2);
  Put16(b, 1);
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < d.height; ++y) rows.push_back(PackRuns(d.planes[0].data() + y * d.width, d.width));
  rows[1].insert(rows[1].end(), 3000, 0x7F);  // literals that would overrun the row
  for (const Bytes& r : rows) Put16(b, uint32_t(r.size()));
  for (const Bytes& r : rows) Append(b, r);
  Result r;
  Decode(b, r);
  ASSERT_FALSE(r.aborting);
  for (int32_t y = 0; y < 4; ++y)
    EXPECT_EQ(0, std::memcmp(r.bmp.Scanline(y), plain.bmp.Scanline(y), 100)) << y;
  EXPECT_EQ(0, std::memcmp(r.bmp.Scanline(2), d.planes[0].data() + 200, 100));
}

TEST(PsdReader, ResourcesSetResolutionMetadataAndFlags) {
  Doc d;
  d.planes = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
  Bytes res;
  Put32(res, 150u << 16);
  Put16(res, 1), Put16(res, 1);
  Put32(res, 72u << 16);
  Put16(res, 1), Put16(res, 1);
  Append(d.resources, Resource(1005, res, "a name"));  // a named resource does not hide the ones after it
  Append(d.resources, Resource(1060, Bytes{'<', 'x', '/', '>'}));
  Append(d.resources, Resource(1028, Bytes{0x1C, 2, 120, 0, 3, 'a', 'b', 'c'}));
  Result r;
  Decode(d.Build(), r);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.params.DpiX(), 150);
  EXPECT_EQ(r.params.DpiY(), 72);
  EXPECT_EQ(r.params.XMP_Info, "<x/>");
  EXPECT_FALSE(r.params.IPTC_Info.empty());

  // A resource claiming more than its section ends the walk; the image still loads.
  Doc bad = d;
  bad.resources = Resource(1060, Bytes{'a', 'b'});
  bad.resources[bad.resources.size() - 3] = 0x7F;
  Result rb;
  Decode(bad.Build(), rb);
  EXPECT_FALSE(rb.aborting);
  EXPECT_EQ(rb.params.XMP_Info, "");
  EXPECT_EQ(rb.bmp.Width(), 2);
}

TEST(PsdReader, CmykBecomesRgbThroughTheConverterUnlessNative) {
  static int calls = 0;
  calls = 0;
  TIEConvertColorFunction saved = IEGlobalSettings().ConvertColorFunction;
  IEGlobalSettings().ConvertColorFunction = [](void* in, TIECMSColorSpace ics, void* out,
                                               TIECMSColorSpace ocs, int32_t w, TIOParams*) {
    ++calls;
    EXPECT_EQ(ics, iecmsCMYK);
    EXPECT_EQ(ocs, iecmsBGR);
    for (int32_t x = 0; x < w; ++x)
      std::memset(static_cast<uint8_t*>(out) + 3 * x, static_cast<uint8_t*>(in)[4 * x], 3);
  };
  Doc d;
  d.mode = 4, d.channels = 4, d.planes = {{9, 9, 9, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  Result rgb, native;
  Decode(d.Build(), rgb, false);
  Decode(d.Build(), native, true);
  IEGlobalSettings().ConvertColorFunction = saved;
  EXPECT_EQ(rgb.bmp.PixelFormat(), ie24RGB);
  EXPECT_EQ(rgb.bmp.Scanline(1)[0], 9);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(native.bmp.PixelFormat(), ieCMYK);
}

TEST(PsdReader, BadHeadersFailCleanly) {
  struct Case {
    size_t offset;
    Bytes value;
  };
  const std::vector<Case> cases = {
      {0, {'8', 'B', 'P', 'X'}},
      {4, {0, 3}},
      {12, {0, 0}},
      {12, {0, 25}},
      {22, {0, 17}},
      {22, {0, 0}},
      {24, {0, 10}},
      {14, {0x80, 0, 0, 0}},
  };
  Doc d;
  d.planes = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
  const Bytes good = d.Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes b = good;
    std::copy(c.value.begin(), c.value.end(), b.begin() + c.offset);
    Result r;
    Decode(b, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_TRUE(r.bmp.IsEmpty());
  }
}

TEST(PsdReader, HugeDimensionsAreRefusedBeforeDecoding) {
  Doc d;
  d.width = 100000, d.height = 100000;
  d.planes = {{1, 2}};
  Result r;
  Decode(d.Build(), r);
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.params.Width, 100000);
}

// One layer channel's data: compression word and the four samples of a 2x2 layer, compressed.
Bytes LayerChannel(int compression, uint8_t v) {
  Bytes out;
  Put16(out, uint16_t(compression));
  Bytes plain(4, v);
  if (compression == 3) plain = {v, 0, v, 0};  // each row differenced
  if (compression == 2 || compression == 3) {
    uLongf n = compressBound(uLong(plain.size()));
    Bytes z(n);
    compress2(z.data(), &n, plain.data(), uLong(plain.size()), 9);
    z.resize(n);
    Append(out, z);
  } else {
    Append(out, plain);
  }
  return out;
}

// Two 2x2 layers at (1, 1) and (0, 0) on a 3x3 canvas, the second multiplying, with no merged image.
// The layers' channels use `compression`; the merged image's alpha is `mergedAlpha` everywhere. A negative
// count says the merged image has transparency.
Bytes LayeredDoc(int layerCount, const char* secondKey, bool hasMerged, int compression = 0,
                 uint8_t mergedAlpha = 255, bool negativeCount = false) {
  Doc d;
  d.width = 3, d.height = 3, d.channels = 4;
  if (!hasMerged) d.resources = Resource(1057, Bytes{0, 0, 0, 1, 0});
  Bytes records, data;
  struct L {
    int top, left;
    const char* key;
    uint8_t r, g, b, a;
  };
  const L ls[2] = {{1, 1, "norm", 200, 100, 50, 255}, {0, 0, secondKey, 128, 255, 0, 255}};
  for (int i = 0; i < layerCount; ++i) {
    const L& l = ls[i];
    Put32(records, l.top), Put32(records, l.left), Put32(records, l.top + 2), Put32(records, l.left + 2);
    Put16(records, 4);
    const uint8_t values[4] = {l.a, l.r, l.g, l.b};
    for (int id : {-1, 0, 1, 2}) {
      Put16(records, uint16_t(id));
      Put32(records, uint32_t(LayerChannel(compression, values[id + 1]).size()));
    }
    Append(records, std::string("8BIM"));
    Append(records, std::string(l.key, 4));
    records.insert(records.end(), {255, 0, 0, 0});
    Bytes extra;
    Put32(extra, 0);  // no mask
    Put32(extra, 0);  // no blending ranges
    extra.push_back(1);
    extra.push_back(uint8_t('A' + i));
    extra.insert(extra.end(), 2, 0);  // pad the name to 4
    Put32(records, uint32_t(extra.size()));
    Append(records, extra);
    for (uint8_t v : values) Append(data, LayerChannel(compression, v));
  }
  Bytes info;
  Put16(info, uint16_t(negativeCount ? -layerCount : layerCount));
  Append(info, records);
  Append(info, data);
  Put32(d.layers, uint32_t(info.size()));
  Append(d.layers, info);
  Put32(d.layers, 0);  // global mask info
  Bytes white(9, 255);
  d.planes = {white, white, white, Bytes(9, mergedAlpha)};
  return d.Build();
}

TEST(PsdReader, LayersAreMergedWhenThereIsNoMergedImage) {
  Result r;
  Load(LayeredDoc(2, "mul ", false), r);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bmp.Width(), 3);
  auto px = [&](int x, int y) { return r.bmp.Pixels(x, y); };
  // (0,0): second layer alone; (1,1): 200*128/255, 100*255/255, 0; (2,2): first alone; (2,0): empty.
  EXPECT_EQ(px(0, 0).r, 128);
  EXPECT_EQ(px(1, 1).r, 100);
  EXPECT_EQ(px(1, 1).g, 100);
  EXPECT_EQ(px(1, 1).b, 0);
  EXPECT_EQ(px(2, 2).r, 200);
  ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(0)[2], 0);
  EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(2)[2], 255);
}

TEST(PsdReader, SingleLayerGivesItsPlacedTransparency) {
  Result r;
  Load(LayeredDoc(1, "norm", true), r);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bmp.Pixels(0, 0).r, 255);  // the merged image's pixels
  ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
  const TIEBitmap* a = r.bmp.AlphaChannelOpt();
  EXPECT_EQ(a->Scanline(0)[0], 0);
  EXPECT_EQ(a->Scanline(1)[1], 255);
  EXPECT_EQ(a->Scanline(2)[2], 255);
  EXPECT_EQ(a->Scanline(2)[0], 0);
}

TEST(PsdReader, SingleLayerTransparencyFromZipChannelsOrNoneAtAll) {
  // ZIP channels, with and without prediction, lend the layer's placed transparency like raw ones; a
  // channel of an unknown compression lends nothing, and the opaque document stays opaque.
  for (int compression : {2, 3}) {
    SCOPED_TRACE(compression);
    Result r;
    Load(LayeredDoc(1, "norm", true, compression, 77), r);
    ASSERT_FALSE(r.aborting);
    ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
    const TIEBitmap* a = r.bmp.AlphaChannelOpt();
    EXPECT_EQ(a->Scanline(0)[0], 0);
    EXPECT_EQ(a->Scanline(1)[1], 255);
    EXPECT_EQ(a->Scanline(2)[2], 255);
  }
  Result r;
  Load(LayeredDoc(1, "norm", true, 9, 77), r);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bmp.AlphaChannelOpt(), nullptr);
}

TEST(PsdReader, MergedTransparencyIsKeptOverTheSingleLayersOwn) {
  // A transparent document's merged alpha (77 everywhere: the layer's opacity, fill and mask applied) is
  // what shows, not the layer's transparency channel (255 over its area, 0 elsewhere); the params-only read
  // says the same.
  for (int compression : {0, 3}) {
    SCOPED_TRACE(compression);
    const Bytes doc = LayeredDoc(1, "norm", true, compression, 77, true);
    Result r;
    Load(doc, r);
    ASSERT_FALSE(r.aborting);
    EXPECT_TRUE(r.params.PSD_HasPremultipliedAlpha);
    ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(r.bmp.AlphaChannelOpt()->Scanline(y)[x], 77) << x << "," << y;
    EXPECT_EQ(r.bmp.Pixels(0, 0).r, 255);  // white at 77 is white
  }
}

TEST(PsdReader, ZipLayersMergeLikeRawOnes) {
  Result raw, zip;
  Load(LayeredDoc(2, "mul ", false, 0), raw);
  Load(LayeredDoc(2, "mul ", false, 3), zip);
  ASSERT_FALSE(zip.aborting);
  ASSERT_EQ(zip.bmp.Width(), 3);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(0, std::memcmp(raw.bmp.Scanline(y), zip.bmp.Scanline(y), 9)) << y;
    EXPECT_EQ(0,
              std::memcmp(raw.bmp.AlphaChannelOpt()->Scanline(y), zip.bmp.AlphaChannelOpt()->Scanline(y), 3));
  }
}

// One layer channel of w x h 8-bit samples: the compression word, then the rows (PackBits with its row
// table, ZIP with or without prediction, or raw).
Bytes LayerChannelData(int compression, const Bytes& plane, uint32_t w, uint32_t h) {
  Bytes out;
  Put16(out, uint16_t(compression));
  if (compression == 1) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < h; ++y) rows.push_back(PackRuns(plane.data() + size_t(y) * w, w));
    for (const Bytes& r : rows) Put16(out, uint32_t(r.size()));
    for (const Bytes& r : rows) Append(out, r);
  } else if (compression == 2 || compression == 3) {
    Bytes plain = plane;
    if (compression == 3)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = w - 1; x > 0; --x) plain[size_t(y) * w + x] -= plane[size_t(y) * w + x - 1];
    uLongf n = compressBound(uLong(plain.size()));
    Bytes z(n);
    compress2(z.data(), &n, plain.data(), uLong(plain.size()), 1);
    z.resize(n);
    Append(out, z);
  } else {
    Append(out, plane);
  }
  return out;
}

TEST(PsdReader, ManyThreadsDecodeTheSameLayersAsOne) {
  // Two layers of over 2 MP: the first with PackBits transparency, ZIP red, ZIP-with-prediction green and
  // raw blue; the second all PackBits (transparency, red, green, blue) with a PackBits user mask. Read on one
  // thread, all cores and three, every layer, mask and alpha value is the same, and the first thread's layers
  // hold the planes.
  struct Layer {
    int32_t top, left;
    uint32_t w, h;
    std::vector<std::pair<int16_t, int>> channels;  // id, compression
    bool mask;
  };
  const Layer ls[2] = {{0, 0, 2000, 1100, {{-1, 1}, {0, 2}, {1, 3}, {2, 0}}, false},
                       {50, 100, 1800, 1200, {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {-2, 1}}, true}};
  const int32_t mTop = 10, mLeft = 20, mW = 800, mH = 600;
  Doc d;
  d.width = 2100, d.height = 1300, d.compression = 1, d.runs = true;
  d.planes.assign(3, Bytes(size_t(d.width) * d.height, 0));
  Bytes records, data;
  std::vector<std::vector<Bytes>> planes(2);
  for (int li = 0; li < 2; ++li) {
    const Layer& l = ls[li];
    Put32(records, uint32_t(l.top)), Put32(records, uint32_t(l.left));
    Put32(records, uint32_t(l.top) + l.h), Put32(records, uint32_t(l.left) + l.w);
    Put16(records, uint16_t(l.channels.size()));
    Bytes channelData;
    for (auto [id, compression] : l.channels) {
      const bool isMask = id == -2;
      const uint32_t w = isMask ? mW : l.w, h = isMask ? mH : l.h;
      planes[size_t(li)].push_back(MixedPlane(w, h, id + 3 + 10 * li));
      const Bytes c = LayerChannelData(compression, planes[size_t(li)].back(), w, h);
      Put16(records, uint16_t(id));
      Put32(records, uint32_t(c.size()));
      Append(channelData, c);
    }
    Append(records, std::string("8BIMnorm"));
    records.insert(records.end(), {255, 0, 0, 0});
    Bytes extra;
    if (l.mask) {
      Put32(extra, 20);
      Put32(extra, mTop), Put32(extra, mLeft), Put32(extra, mTop + mH), Put32(extra, mLeft + mW);
      extra.insert(extra.end(), {0, 0, 0, 0});
    } else {
      Put32(extra, 0);
    }
    Put32(extra, 0);  // no blending ranges
    extra.insert(extra.end(), {1, uint8_t('A' + li), 0, 0});
    Put32(records, uint32_t(extra.size()));
    Append(records, extra);
    Append(data, channelData);
  }
  Bytes info;
  Put16(info, 2);
  Append(info, records);
  Append(info, data);
  Put32(d.layers, uint32_t(info.size()));
  Append(d.layers, info);
  Put32(d.layers, 0);
  const Bytes file = d.Build();

  auto decode = [&](int32_t threads, TIELayerList& layers) {
    TIEMemoryView s(file.data(), file.size());
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = true;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    const TIELoadLimits limits = TIELoadLimits{-1, threads}.Resolved();
    p.Limits = &limits;
    DecodePsdStream(s, &bmp, params, &layers, true, p);
    EXPECT_FALSE(aborting);
  };
  TIELayerList one;
  decode(1, one);
  ASSERT_EQ(one.size(), 3u);  // A, B and B's mask
  // Both layers list transparency first, then red, green and blue.
  for (int li = 0; li < 2; ++li) {
    SCOPED_TRACE(li);
    const TIEBitmap& a = one[size_t(li)]->Bitmap;
    const std::vector<Bytes>& pl = planes[size_t(li)];
    ASSERT_EQ(a.PixelFormat(), ie24RGB);
    ASSERT_NE(a.AlphaChannelOpt(), nullptr);
    for (uint32_t y = 0; y < ls[li].h; ++y)
      for (uint32_t x = 0; x < ls[li].w; ++x) {
        const size_t i = size_t(y) * ls[li].w + x;
        const uint8_t* px = a.Scanline(int32_t(y)) + 3 * x;
        ASSERT_TRUE(a.AlphaChannelOpt()->Scanline(int32_t(y))[x] == pl[0][i] && px[2] == pl[1][i] &&
                    px[1] == pl[2][i] && px[0] == pl[3][i])
            << x << "," << y;
      }
  }
  const TIEBitmap& mask = one[2]->Bitmap;
  ASSERT_TRUE(one[2]->IsMask);
  ASSERT_EQ(mask.Width(), mW);
  for (int32_t y = 0; y < mH; ++y)
    ASSERT_EQ(0, std::memcmp(mask.Scanline(y), planes[1][4].data() + size_t(y) * mW, size_t(mW))) << y;

  for (int32_t threads : {0, 3}) {
    SCOPED_TRACE(threads);
    TIELayerList many;
    decode(threads, many);
    ASSERT_EQ(many.size(), one.size());
    for (size_t li = 0; li < one.size(); ++li) {
      const TIEBitmap &x = one[li]->Bitmap, &y = many[li]->Bitmap;
      ASSERT_EQ(x.PixelFormat(), y.PixelFormat());
      ASSERT_EQ(x.Width(), y.Width());
      ASSERT_EQ(x.Height(), y.Height());
      ASSERT_EQ(x.AlphaChannelOpt() != nullptr, y.AlphaChannelOpt() != nullptr);
      const size_t bytes = size_t(x.Width()) * size_t(x.BitCount() / 8);
      for (int32_t row = 0; row < x.Height(); ++row) {
        ASSERT_EQ(0, std::memcmp(x.Scanline(row), y.Scanline(row), bytes)) << li << ":" << row;
        if (x.AlphaChannelOpt()) {
          ASSERT_EQ(0, std::memcmp(x.AlphaChannelOpt()->Scanline(row), y.AlphaChannelOpt()->Scanline(row),
                                   size_t(x.Width())))
              << li << ":" << row;
        }
      }
    }
  }
}

// Three 600x500 layers of ZIP channels (with and without prediction; the first layer's transparency is
// PackBits) on a 1200x900 canvas, the second multiplying at half opacity, the third with a ZIP user mask;
// one channel's stream (the second layer's green) is damaged past its header. `merged`: whether the file
// says it keeps its (blank) merged image.
constexpr uint32_t kZipW = 600, kZipH = 500, kZipMaskW = 300, kZipMaskH = 200;
Bytes ZipLayersDoc(bool merged) {
  const uint32_t w = kZipW, h = kZipH, mW = kZipMaskW, mH = kZipMaskH;
  Doc d;
  d.width = 1200, d.height = 900, d.compression = 1, d.runs = true;
  if (!merged) d.resources = Resource(1057, Bytes{0, 0, 0, 1, 0});
  d.planes.assign(3, Bytes(size_t(d.width) * d.height, 0));
  Bytes records, data;
  for (int li = 0; li < 3; ++li) {
    const bool mask = li == 2;
    Put32(records, uint32_t(10 * li)), Put32(records, uint32_t(20 * li));
    Put32(records, uint32_t(10 * li) + h), Put32(records, uint32_t(20 * li) + w);
    const std::vector<int16_t> ids =
        mask ? std::vector<int16_t>{-1, 0, 1, 2, -2} : std::vector<int16_t>{-1, 0, 1, 2};
    Put16(records, uint16_t(ids.size()));
    for (int16_t id : ids) {
      const bool isMask = id == -2;
      Bytes c =
          LayerChannelData(2 + (id + li) % 2, MixedPlane(isMask ? mW : w, isMask ? mH : h, id + 3 + 10 * li),
                           isMask ? mW : w, isMask ? mH : h);
      if (li == 1 && id == 1)
        for (size_t k = c.size() / 2; k < c.size() / 2 + 64; ++k) c[k] ^= 0x5A;
      Put16(records, uint16_t(id));
      Put32(records, uint32_t(c.size()));
      Append(data, c);
    }
    Append(records, std::string(li == 1 ? "8BIMmul " : "8BIMnorm"));
    records.insert(records.end(), {uint8_t(li == 1 ? 128 : 255), 0, 0, 0});
    Bytes extra;
    if (mask) {
      Put32(extra, 20);
      Put32(extra, 5), Put32(extra, 7), Put32(extra, 5 + mH), Put32(extra, 7 + mW);
      extra.insert(extra.end(), {0, 0, 0, 0});
    } else {
      Put32(extra, 0);
    }
    Put32(extra, 0);
    extra.insert(extra.end(), {1, uint8_t('A' + li), 0, 0});
    Put32(records, uint32_t(extra.size()));
    Append(records, extra);
  }
  Bytes info;
  Put16(info, 3);
  Append(info, records);
  Append(info, data);
  Put32(d.layers, uint32_t(info.size()));
  Append(d.layers, info);
  Put32(d.layers, 0);
  return d.Build();
}

TEST(PsdReader, ZipLayerChannelsInflatedTogetherGiveTheSameLayers) {
  // Under a pixel limit that lets only a few planes be held at once, one thread (each channel inflated
  // when met), three and all give the same layers, masks and alpha, and the damaged channel decodes as
  // one thread leaves it.
  const uint32_t w = kZipW, h = kZipH;
  const Bytes file = ZipLayersDoc(true);

  auto decode = [&](int32_t threads, TIELayerList& layers) {
    TIEMemoryView s(file.data(), file.size());
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = true;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    const TIELoadLimits limits = TIELoadLimits{1'000'000, threads}.Resolved();
    p.Limits = &limits;
    DecodePsdStream(s, &bmp, params, &layers, true, p);
    EXPECT_FALSE(aborting);
  };
  TIELayerList one;
  decode(1, one);
  ASSERT_EQ(one.size(), 4u);  // A, B, C and C's mask
  const TIEBitmap& a = one[0]->Bitmap;
  ASSERT_NE(a.AlphaChannelOpt(), nullptr);
  const Bytes red = MixedPlane(w, h, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(a.Scanline(int32_t(y))[3 * x + 2], red[size_t(y) * w + x]);
  for (int32_t threads : {3, 0}) {
    SCOPED_TRACE(threads);
    TIELayerList many;
    decode(threads, many);
    ASSERT_EQ(many.size(), one.size());
    for (size_t li = 0; li < one.size(); ++li) {
      const TIEBitmap &x = one[li]->Bitmap, &y = many[li]->Bitmap;
      ASSERT_EQ(x.Width(), y.Width());
      ASSERT_EQ(x.AlphaChannelOpt() != nullptr, y.AlphaChannelOpt() != nullptr);
      for (int32_t row = 0; row < x.Height(); ++row) {
        ASSERT_EQ(0, std::memcmp(x.Scanline(row), y.Scanline(row), size_t(x.RowLen()))) << li << ":" << row;
        if (x.AlphaChannelOpt()) {
          ASSERT_EQ(0, std::memcmp(x.AlphaChannelOpt()->Scanline(row), y.AlphaChannelOpt()->Scanline(row),
                                   size_t(x.Width())))
              << li << ":" << row;
        }
      }
    }
  }
}

TEST(PsdReader, LayersMergeAlikeOnOneThreadAndMany) {
  // The ZIP layers above in a file without a merged image: the load merges them (normal, multiply at half
  // opacity, a user mask) into the same picture and transparency on one thread, three and all.
  const Bytes file = ZipLayersDoc(false);
  auto load = [&](int32_t threads, Result& r) {
    TIEMemoryView s(file.data(), file.size());
    TProgressRec p;
    p.Aborting = &r.aborting;
    p.Reason = &r.reason;
    const TIELoadLimits limits = TIELoadLimits{-1, threads}.Resolved();
    p.Limits = &limits;
    TIELoadContext ctx{s, r.bmp, r.params, p, {}};
    LoadBodyPSD(ctx);
    ASSERT_FALSE(r.aborting) << r.reason;
    ASSERT_EQ(r.bmp.Width(), 1200);
    ASSERT_NE(r.bmp.AlphaChannelOpt(), nullptr);
  };
  Result one;
  load(1, one);
  // Where only the first layer lies, its own colour and transparency.
  EXPECT_EQ(one.bmp.Scanline(5)[3 * 5 + 2], MixedPlane(kZipW, kZipH, 3)[5 * kZipW + 5]);
  EXPECT_EQ(one.bmp.AlphaChannelOpt()->Scanline(5)[5], MixedPlane(kZipW, kZipH, 2)[5 * kZipW + 5]);
  for (int32_t threads : {3, 0}) {
    SCOPED_TRACE(threads);
    Result many;
    load(threads, many);
    for (int32_t y = 0; y < one.bmp.Height(); ++y) {
      ASSERT_EQ(0, std::memcmp(one.bmp.Scanline(y), many.bmp.Scanline(y), size_t(one.bmp.Width()) * 3)) << y;
      ASSERT_EQ(0, std::memcmp(one.bmp.AlphaChannelOpt()->Scanline(y),
                               many.bmp.AlphaChannelOpt()->Scanline(y), size_t(one.bmp.Width())))
          << y;
    }
  }
}

TEST(PsdReader, ClaimsTheDataCannotFillAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    bool psb;
    int compression;
    uint32_t size;
    Bytes data;  // after the compression word
  };
  Bytes zeroCounts(size_t(20000) * 2, 0);  // a PackBits table of empty rows for 20000 gray rows
  const std::vector<Case> cases = {
      {"raw", false, 0, 30000, Bytes(64, 1)},
      {"raw psb", true, 0, 30000, Bytes(64, 1)},
      {"packbits table past the end", false, 1, 30000, Bytes(100, 0)},
      {"packbits rows too short to fill", false, 1, 20000, zeroCounts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.psb = c.psb, d.mode = 1, d.channels = 1, d.width = d.height = c.size, d.compression = c.compression;
    Bytes b = d.Build();  // the compression word, no rows
    Append(b, c.data);
    Result r;
    Load(b, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_TRUE(r.bmp.IsEmpty());
    EXPECT_FALSE(r.reason.empty());
  }
}

TEST(PsdReader, ADepthAndModeWithoutPixelsFailTheLoad) {
  Doc d;
  d.mode = 2, d.depth = 16, d.channels = 1, d.planes = {Bytes(8, 0)};  // 16-bit indexed has no layout
  Result r;
  Load(d.Build(), r);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.reason, "this PSD colour mode and depth are not supported");
}

TEST(PsdReader, LayersOnACanvasTheFileDoesNotHoldAreNotMerged) {
  // Layers without a merged image on a 20000 x 20000 document whose image data section holds 36 bytes: the
  // merge would fill a canvas of 400 MP that nothing in the file backs.
  Bytes b = LayeredDoc(2, "mul ", false);
  for (size_t off : {size_t(14), size_t(18)})
    b[off] = 0, b[off + 1] = 0, b[off + 2] = 0x4E, b[off + 3] = 0x20;
  Result r;
  Load(b, r);
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.reason, "the file ends early");
}

TEST(PsdReader, BlendKeysMapToOperations) {
  EXPECT_EQ(PsdBlendOperation("mul "), ielMul);
  EXPECT_EQ(PsdBlendOperation("lum "), ielLuminosity);
  EXPECT_EQ(PsdBlendOperation("div "), ielColorEdge);
  EXPECT_EQ(PsdBlendOperation("xxxx"), ielNormal);
}

TEST(PsdReader, ParamsOnlyFillsTheHeaderFields) {
  TIOParams p;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  const Bytes doc = LayeredDoc(2, "norm", false);
  TIEMemoryView s(doc.data(), doc.size());
  ParamsBodyPSD(s, p, rec);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.SamplesPerPixel, 4);
  EXPECT_EQ(p.ImageCount(), 1);
  EXPECT_FALSE(p.PSD_HasMergedImage);
}

TEST(PsdReader, ParamsOnlyReadsTheTransparencyOfTheLayerCount) {
  // A negative layer count, or a merged-transparency block after an empty layer info (PSD and PSB), says
  // the merged image is transparent; the params-only read and the full load agree.
  Doc mtrn;
  mtrn.channels = 4, mtrn.transparent = true;
  mtrn.planes.assign(4, Bytes(4, 255));
  Doc mtrnPsb = mtrn;
  mtrnPsb.psb = true;
  // The block after one whose length the writer padded to 4 bytes without counting the pad.
  Doc padded = mtrn;
  Put32(padded.layers, 0);  // no layer info
  Put32(padded.layers, 0);  // no global mask
  Append(padded.layers, std::string("8BIMPatt"));
  Put32(padded.layers, 1);
  padded.layers.insert(padded.layers.end(), {7, 0, 0, 0});
  Append(padded.layers, std::string("8BIMMtrn"));
  Put32(padded.layers, 0);
  const std::pair<Bytes, bool> cases[] = {{LayeredDoc(2, "norm", true, 0, 255, false), false},
                                          {LayeredDoc(2, "norm", true, 0, 255, true), true},
                                          {mtrn.Build(), true},
                                          {mtrnPsb.Build(), true},
                                          {padded.Build(), true}};
  for (const auto& [doc, transparent] : cases) {
    SCOPED_TRACE(&doc - &cases[0].first);
    TIOParams p;
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    TIEMemoryView s(doc.data(), doc.size());
    ParamsBodyPSD(s, p, rec);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(p.PSD_HasPremultipliedAlpha, transparent);
    Result full;
    Load(doc, full);
    EXPECT_EQ(full.params.PSD_HasPremultipliedAlpha, transparent);
    EXPECT_EQ(full.bmp.HasAlphaChannel(), transparent);
  }
}

TEST(PsdReader, TruncatedFilesNeverCrash) {
  for (const Bytes& full : {LayeredDoc(2, "scrn", false), LayeredDoc(1, "norm", true)}) {
    for (size_t cut = 0; cut < full.size(); cut += 3) {
      Bytes b(full.begin(), full.begin() + cut);
      Result r;
      Load(b, r);
      if (cut < 26) {
        EXPECT_TRUE(r.aborting) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace lightbox
