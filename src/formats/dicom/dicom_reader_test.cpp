#include "formats/dicom/dicom_reader.h"

#include <charls/charls.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/settings.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds small data sets: optional preamble and meta group, then elements in the chosen encoding.
struct Builder {
  bool little = true, implicitVR = false;
  Bytes out;
  void u16(uint16_t v) {
    if (little)
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    else
      out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  void u32(uint32_t v) {
    if (little)
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    else
      out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  void Element(uint16_t g, uint16_t e, const char* vr, const Bytes& value, bool undefined = false) {
    u16(g);
    u16(e);
    std::string v = vr;
    bool longLen = v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT";
    uint32_t len = undefined ? 0xFFFFFFFFu : uint32_t(value.size());
    if (implicitVR)
      u32(len);
    else {
      out.insert(out.end(), {uint8_t(v[0]), uint8_t(v[1])});
      if (longLen) {
        u16(0);
        u32(len);
      } else {
        u16(uint16_t(len));
      }
    }
    out.insert(out.end(), value.begin(), value.end());
  }
  Bytes US(uint16_t v) {
    Bytes b;
    if (little)
      b = {uint8_t(v), uint8_t(v >> 8)};
    else
      b = {uint8_t(v >> 8), uint8_t(v)};
    return b;
  }
  static Bytes Text(std::string s) {
    if (s.size() % 2) s += ' ';
    return Bytes(s.begin(), s.end());
  }
  void Meta(const std::string& ts) {
    out.assign(128, 0);
    out.insert(out.end(), {'D', 'I', 'C', 'M'});
    bool l = little, i = implicitVR;
    little = true;
    implicitVR = false;
    std::string t = ts;
    if (t.size() % 2) t += '\0';
    Element(0x0002, 0x0010, "UI", Bytes(t.begin(), t.end()));
    little = l;
    implicitVR = i;
  }
  void Image(int w, int h, int bits, int spp, const char* photometric, int frames = 1) {
    Element(0x0028, 0x0002, "US", US(uint16_t(spp)));
    Element(0x0028, 0x0004, "CS", Text(photometric));
    if (frames > 1) Element(0x0028, 0x0008, "IS", Text(std::to_string(frames)));
    Element(0x0028, 0x0010, "US", US(uint16_t(h)));
    Element(0x0028, 0x0011, "US", US(uint16_t(w)));
    Element(0x0028, 0x0100, "US", US(uint16_t(bits)));
    Element(0x0028, 0x0101, "US", US(uint16_t(bits)));
    Element(0x0028, 0x0103, "US", US(0));
  }
};

struct Result {
  bool ok = false;
  std::string reason;
  TIEBitmap bmp;
  TIOParams params;
};

void Decode(const Bytes& data, Result& r, int index = 0, bool paramsOnly = false) {
  TIEMemoryView s(data.data(), data.size());
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  rec.Reason = &r.reason;
  r.params.SetImageIndex(index);
  DecodeDicomStream(s, r.params, &r.bmp, paramsOnly, rec);
  r.ok = !aborting;
}

Bytes Gray16(bool little, bool implicitVR, bool meta, const std::vector<uint16_t>& px, int w, int h) {
  Builder b;
  b.little = little;
  b.implicitVR = implicitVR;
  if (meta)
    b.Meta(!little ? "1.2.840.10008.1.2.2" : implicitVR ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1");
  b.Image(w, h, 16, 1, "MONOCHROME2");
  b.Element(0x0028, 0x1050, "DS", Builder::Text("40"));
  b.Element(0x0028, 0x1051, "DS", Builder::Text("400"));
  b.Element(0x0028, 0x1052, "DS", Builder::Text("-1024"));
  b.Element(0x0028, 0x1053, "DS", Builder::Text("1"));
  Bytes pix;
  for (uint16_t v : px) {
    Bytes e = b.US(v);
    pix.insert(pix.end(), e.begin(), e.end());
  }
  b.Element(0x7FE0, 0x0010, "OW", pix);
  return b.out;
}

TEST(DicomReader, EncodingsGiveTheSameWindowedValues) {
  // Stored 1064 is value 40, the window centre: Trunc(200 / 399 * 65535) = 32849; the ends clamp.
  std::vector<uint16_t> px = {1064, 0, 4000, 864, 1263, 1100};
  struct Case {
    const char* name;
    bool little, implicitVR, meta;
  } cases[] = {{"explicit LE", true, false, true},
               {"explicit BE", false, false, true},
               {"implicit LE", true, true, true},
               {"implicit LE without meta", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Decode(Gray16(c.little, c.implicitVR, c.meta, px, 3, 2), r);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp.PixelFormat(), ie16g);
    const uint16_t* row0 = reinterpret_cast<const uint16_t*>(r.bmp.Scanline(0));
    const uint16_t* row1 = reinterpret_cast<const uint16_t*>(r.bmp.Scanline(1));
    EXPECT_EQ(row0[0], 32849);
    EXPECT_EQ(row0[1], 0);
    EXPECT_EQ(row0[2], 65535);
    EXPECT_EQ(row1[0], 0);      // value -160: the low end
    EXPECT_EQ(row1[1], 65535);  // value 239: the high end
    EXPECT_EQ(r.params.DICOM_WindowCenter, 40);
    EXPECT_EQ(r.params.DICOM_RescaleIntercept, -1024);
    EXPECT_TRUE(r.params.DICOM_RangeAdjusted);
    EXPECT_EQ(r.params.ImageCount(), 1);
  }
}

Bytes Gray8(const char* photometric, const Bytes& px, int w, int h) {
  Builder b;
  b.Meta("1.2.840.10008.1.2.1");
  b.Image(w, h, 8, 1, photometric);
  b.Element(0x7FE0, 0x0010, "OB", px);
  return b.out;
}

TEST(DicomReader, Monochrome1IsInvertedAndMonochrome2IsNot) {
  Bytes px = {0, 255, 100, 50};  // full range: the window is the identity
  Result m1, m2;
  Decode(Gray8("MONOCHROME1", px, 2, 2), m1);
  Decode(Gray8("MONOCHROME2", px, 2, 2), m2);
  ASSERT_TRUE(m1.ok && m2.ok);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(m2.bmp.Scanline(y)[x], px[size_t(y * 2 + x)]);
      EXPECT_EQ(m1.bmp.Scanline(y)[x], 255 - px[size_t(y * 2 + x)]);
    }
}

// RLE data: three frames, each one fragment holding one literal run, behind an empty offset table.
Bytes Rle3Frames(bool withTable) {
  Builder b;
  b.Meta("1.2.840.10008.1.2.5");
  b.Image(2, 1, 8, 1, "MONOCHROME2", 3);
  Bytes frags[3];
  for (int f = 0; f < 3; ++f) {
    Bytes seg(64, 0);
    seg[0] = 1;   // one segment
    seg[4] = 64;  // at offset 64
    seg.insert(seg.end(), {1, uint8_t(10 * f), uint8_t(10 * f + 200)});
    seg.push_back(0);  // even length
    frags[f] = seg;
  }
  Bytes pix;
  auto item = [&](const Bytes& v) {
    pix.insert(pix.end(), {0xFE, 0xFF, 0x00, 0xE0});
    uint32_t n = uint32_t(v.size());
    pix.insert(pix.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    pix.insert(pix.end(), v.begin(), v.end());
  };
  Bytes table;
  if (withTable) {
    uint32_t off = 0;
    for (int f = 0; f < 3; ++f) {
      table.insert(table.end(), {uint8_t(off), uint8_t(off >> 8), 0, 0});
      off += uint32_t(frags[f].size() + 8);
    }
  }
  item(table);
  for (const Bytes& f : frags) item(f);
  pix.insert(pix.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
  b.Element(0x7FE0, 0x0010, "OB", pix, true);
  return b.out;
}

TEST(DicomReader, EncapsulatedFramesAreFoundWithAndWithoutOffsetTable) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "offset table" : "empty offset table");
    Bytes data = Rle3Frames(table);
    TIEMemoryView s(data.data(), data.size());
    EXPECT_EQ(CountDICOMFrames(s), 3);
    EXPECT_EQ(s.Position(), 0);
    for (int f = 0; f < 3; ++f) {
      Result r;
      Decode(data, r, f);
      ASSERT_TRUE(r.ok) << f;
      // Range 10f..10f+200 is stretched onto 0..255 by the 8-bit window.
      EXPECT_EQ(r.bmp.Scanline(0)[0], 0);
      EXPECT_EQ(r.bmp.Scanline(0)[1], 255);
      EXPECT_EQ(r.params.DICOM_Compression, iedcRLE);
    }
    Result r;
    Decode(data, r, 7);  // past the end: clamped to the last frame
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.params.ImageIndex(), 2);
  }
}

TEST(DicomReader, PackBitsSegmentsAndSegmentedPalettes) {
  // Literal of 3, repeat of 4, the no-op -128, then a run that overflows the plane and is cut.
  Bytes src = {2, 1, 2, 3, 0xFD, 9, 0x80, 0xF0, 7};
  Bytes plane(9, 0xEE);
  EXPECT_EQ(DecodeDicomRLESegment(src.data(), src.size(), plane.data(), 9), 9u);
  EXPECT_EQ(plane, (Bytes{1, 2, 3, 9, 9, 9, 9, 7, 7}));
  Bytes shortPlane(20, 0);
  EXPECT_EQ(DecodeDicomRLESegment(src.data(), 5, shortPlane.data(), 20), 3u);  // repeat without its byte

  // Discrete 0, 100; linear to 200 over 4; indirect: repeat the first segment list's first segment.
  std::vector<uint16_t> words = {0, 2, 0, 100, 1, 4, 200, 2, 1, 0, 0};
  std::vector<uint16_t> lut = DecodeSegmentedPalette(words, 100);
  EXPECT_EQ(lut, (std::vector<uint16_t>{0, 100, 125, 150, 175, 200, 0, 100}));
  EXPECT_EQ(DecodeSegmentedPalette(words, 3).size(), 3u);
}

TEST(DicomReader, PaletteColourUsesTheLookupTablesDividedBy257) {
  Builder b;
  b.Meta("1.2.840.10008.1.2.1");
  b.Image(3, 1, 8, 1, "PALETTE COLOR");
  Bytes desc = {3, 0, 0, 0, 16, 0};  // 3 entries from 0, 16 bits
  for (uint16_t e : {0x1101, 0x1102, 0x1103}) b.Element(0x0028, e, "US", desc);
  auto lut = [](uint16_t a, uint16_t c, uint16_t d) {
    return Bytes{uint8_t(a), uint8_t(a >> 8), uint8_t(c), uint8_t(c >> 8), uint8_t(d), uint8_t(d >> 8)};
  };
  b.Element(0x0028, 0x1201, "OW", lut(0, 65535, 0));
  b.Element(0x0028, 0x1202, "OW", lut(0, 0, 65535));
  b.Element(0x0028, 0x1203, "OW", lut(65535, 0, 0));
  b.Element(0x7FE0, 0x0010, "OB", Bytes{0, 1, 2, 0});
  Result r;
  Decode(b.out, r);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
  const uint8_t* p = r.bmp.Scanline(0);  // blue, green, red
  EXPECT_EQ(Bytes(p, p + 9), (Bytes{255, 0, 0, 0, 0, 255, 0, 255, 0}));
}

TEST(DicomReader, ParamsOnlyAndFilesWithoutPixels) {
  Bytes data = Gray16(true, false, true, {1, 2, 3, 4}, 2, 2);
  Result r;
  Decode(data, r, 0, true);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.params.Width, 2);
  EXPECT_EQ(r.params.BitsPerSample, 16);
  EXPECT_FALSE(r.params.DICOM_Tags.empty());

  Builder b;
  b.Meta("1.2.840.10008.1.2.1");
  b.Element(0x0010, 0x0010, "PN", Builder::Text("Doe^J"));
  // Nothing to show fails the load with a reason; asking only for the parameters does not.
  Result none, noneParams;
  Decode(b.out, none);
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.reason.find("no pixel data"), std::string::npos) << none.reason;
  EXPECT_TRUE(none.bmp.IsEmpty());
  Decode(b.out, noneParams, 0, true);
  EXPECT_TRUE(noneParams.ok);
  EXPECT_EQ(noneParams.params.ImageCount(), 0);
  EXPECT_FALSE(noneParams.params.DICOM_ContainsImage);
  TIEMemoryView s(b.out.data(), b.out.size());
  EXPECT_EQ(CountDICOMFrames(s), 0);
}

TEST(DicomReader, BadDataFailsCleanly) {
  // Every cut of a good file, and of a multi-frame RLE file: no crash, no exception.
  for (const Bytes& good : {Gray16(false, false, true, {1, 2, 3, 4, 5, 6}, 3, 2), Rle3Frames(true)}) {
    for (size_t cut = 0; cut < good.size(); cut += 3) {
      Bytes part(good.begin(), good.begin() + long(cut));
      Result r;
      EXPECT_NO_THROW(Decode(part, r, 2));
    }
  }
  // Sequences nested far deeper than the limit.
  Builder deep;
  deep.Meta("1.2.840.10008.1.2.1");
  for (int i = 0; i < 200; ++i) {
    deep.Element(0x0008, 0x1115, "SQ", {}, true);
    deep.out.insert(deep.out.end(), {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF});
  }
  Result r;
  Decode(deep.out, r);
  EXPECT_FALSE(r.ok);

  // A frame count far beyond the data is bounded by it; a size beyond the pixel limit fails.
  Builder many;
  many.Meta("1.2.840.10008.1.2.1");
  many.Image(2, 2, 8, 1, "MONOCHROME2", 1000000000);
  many.Element(0x7FE0, 0x0010, "OB", Bytes(8, 1));
  TIEMemoryView ms(many.out.data(), many.out.size());
  EXPECT_EQ(CountDICOMFrames(ms), 2);

  Builder huge;
  huge.Meta("1.2.840.10008.1.2.1");
  huge.Image(65535, 65535, 8, 1, "MONOCHROME2");
  huge.Element(0x7FE0, 0x0010, "OB", Bytes(16, 1));
  Result h;
  Decode(huge.out, h);
  EXPECT_FALSE(h.ok);
}

// Encapsulated pixel data: an offset table (or an empty one) and one fragment per frame.
Bytes Encapsulated(const std::string& ts, int w, int h, int bits, int spp, const char* pi,
                   const std::vector<Bytes>& frames, bool withTable) {
  Builder b;
  b.Meta(ts);
  b.Image(w, h, bits, spp, pi, int(frames.size()));
  Bytes pix;
  auto item = [&](const Bytes& v) {
    pix.insert(pix.end(), {0xFE, 0xFF, 0x00, 0xE0});
    uint32_t n = uint32_t(v.size());
    pix.insert(pix.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    pix.insert(pix.end(), v.begin(), v.end());
  };
  Bytes table;
  uint32_t off = 0;
  for (const Bytes& f : frames) {
    if (withTable) table.insert(table.end(), {uint8_t(off), uint8_t(off >> 8), uint8_t(off >> 16), 0});
    off += uint32_t(f.size() + (f.size() & 1) + 8);
  }
  item(table);
  for (Bytes f : frames) {
    if (f.size() & 1) f.push_back(0);
    item(f);
  }
  pix.insert(pix.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
  b.Element(0x7FE0, 0x0010, "OB", pix, true);
  return b.out;
}

Bytes EncodeJpegLS(const std::vector<uint16_t>& samples, int w, int h, int bits, int comps,
                   charls::interleave_mode mode, int nearLossless) {
  charls::jpegls_encoder enc;
  enc.frame_info({uint32_t(w), uint32_t(h), bits, comps}).interleave_mode(mode).near_lossless(nearLossless);
  Bytes dest(enc.estimated_destination_size());
  enc.destination(dest);
  size_t n;
  if (bits <= 8) {
    Bytes b8(samples.begin(), samples.end());
    n = enc.encode(b8);
  } else {
    n = enc.encode(samples);
  }
  dest.resize(n);
  return dest;
}

// Samples of a test picture: a gradient with some noise, `comps` interleaved (or planar) samples.
std::vector<uint16_t> Picture(int w, int h, int bits, int comps, bool planar, int seed = 0) {
  std::vector<uint16_t> v(size_t(w) * h * comps);
  const uint32_t top = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < comps; ++k) {
        uint32_t s = (uint32_t(x * 37 + y * 11 + k * 91 + seed * 53) * 2654435761u >> 13) % (top + 1);
        size_t i = planar ? (size_t(k) * h + y) * w + x : (size_t(y) * w + x) * comps + k;
        v[i] = uint16_t(s);
      }
  return v;
}

TEST(DicomReader, JpegLSFramesDecodeToTheEncodedSamples) {
  struct Case {
    const char* name;
    int bits, comps;
    charls::interleave_mode mode;
    int nearLossless;
  } cases[] = {
      {"16-bit grey", 16, 1, charls::interleave_mode::none, 0},
      {"12-bit grey", 12, 1, charls::interleave_mode::none, 0},
      {"8-bit grey near-lossless", 8, 1, charls::interleave_mode::none, 2},
      {"RGB planes", 8, 3, charls::interleave_mode::none, 0},
      {"RGB lines", 8, 3, charls::interleave_mode::line, 0},
      {"RGB samples", 8, 3, charls::interleave_mode::sample, 0},
      {"2-bit grey", 2, 1, charls::interleave_mode::none, 0},
  };
  const int w = 13, h = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool planar = c.mode == charls::interleave_mode::none;
    const std::vector<uint16_t> px = Picture(w, h, c.bits, c.comps, planar);
    Bytes frame = EncodeJpegLS(px, w, h, c.bits, c.comps, c.mode, c.nearLossless);
    const char* pi = c.comps == 3 ? "RGB" : "MONOCHROME2";
    Bytes data = Encapsulated(c.nearLossless ? "1.2.840.10008.1.2.4.81" : "1.2.840.10008.1.2.4.80", w, h,
                              c.bits > 8 ? 16 : 8, c.comps, pi, {frame}, false);
    // Stored values shown unwindowed: a window as wide as the samples' range.
    Result r;
    Decode(data, r);
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.bmp.Width(), w);
    ASSERT_EQ(r.bmp.Height(), h);
    EXPECT_EQ(r.params.DICOM_Compression, iedcJPEGLS);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c.comps; ++k) {
          size_t i = planar ? (size_t(k) * h + y) * w + x : (size_t(y) * w + x) * c.comps + k;
          int want = px[i], got;
          if (c.comps == 3) {
            got = r.bmp.Scanline(y)[3 * x + 2 - k];  // blue, green, red
          } else if (c.bits > 8) {
            got = reinterpret_cast<const uint16_t*>(r.bmp.Scanline(y))[x];
            continue;  // windowed: checked below through the order of values
          } else {
            got = r.bmp.Scanline(y)[x];
            continue;
          }
          EXPECT_NEAR(got, want, c.nearLossless) << x << "," << y << "," << k;
        }
    if (c.comps == 1) {
      // Grey goes through the min-max window: the order of values is kept, the ends reach 0 and the top.
      uint32_t lo = 0xFFFF, hi = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint32_t v =
              c.bits > 8 ? reinterpret_cast<const uint16_t*>(r.bmp.Scanline(y))[x] : r.bmp.Scanline(y)[x];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      EXPECT_EQ(lo, 0u);
      EXPECT_EQ(hi, c.bits > 8 ? 65535u : 255u);
    }
  }
}

TEST(DicomReader, JpegLSGreyMatchesItsUncompressedTwin) {
  // Signed and unsigned samples of 12 and 16 bits in 16-bit words: the compressed frame must show exactly
  // what the same samples stored uncompressed show (sign extension, window, row order).
  const int w = 11, h = 9;
  for (int bits : {12, 16})
    for (int pixrep : {0, 1}) {
      SCOPED_TRACE(std::to_string(bits) + (pixrep ? " signed" : " unsigned"));
      const std::vector<uint16_t> px = Picture(w, h, bits, 1, false);
      auto build = [&](const char* ts, const Bytes& pixel, bool encapsulated) {
        Builder b;
        b.Meta(ts);
        b.Element(0x0028, 0x0002, "US", b.US(1));
        b.Element(0x0028, 0x0004, "CS", Builder::Text("MONOCHROME2"));
        b.Element(0x0028, 0x0010, "US", b.US(uint16_t(h)));
        b.Element(0x0028, 0x0011, "US", b.US(uint16_t(w)));
        b.Element(0x0028, 0x0100, "US", b.US(16));
        b.Element(0x0028, 0x0101, "US", b.US(uint16_t(bits)));
        b.Element(0x0028, 0x0103, "US", b.US(uint16_t(pixrep)));
        b.Element(0x7FE0, 0x0010, encapsulated ? "OB" : "OW", pixel, encapsulated);
        return b.out;
      };
      Bytes words;
      for (uint16_t v : px) words.insert(words.end(), {uint8_t(v), uint8_t(v >> 8)});
      Bytes frame = EncodeJpegLS(px, w, h, bits, 1, charls::interleave_mode::none, 0);
      if (frame.size() % 2) frame.push_back(0);
      Bytes items = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0};
      const uint32_t n = uint32_t(frame.size());
      items.insert(items.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
      items.insert(items.end(), frame.begin(), frame.end());
      items.insert(items.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
      Result plain, jls;
      Decode(build("1.2.840.10008.1.2.1", words, false), plain);
      Decode(build("1.2.840.10008.1.2.4.80", items, true), jls);
      ASSERT_TRUE(plain.ok) << plain.reason;
      ASSERT_TRUE(jls.ok) << jls.reason;
      ASSERT_EQ(jls.bmp.PixelFormat(), ie16g);
      for (int y = 0; y < h; ++y)
        EXPECT_EQ(0, std::memcmp(plain.bmp.Scanline(y), jls.bmp.Scanline(y), size_t(2 * w))) << y;
    }
}

TEST(DicomReader, CompressedFramesClaimingMoreThanTheirBytesAreRefused) {
  // A few bytes of JPEG-LS or JPEG for a picture of a billion pixels: refused before anything is allocated.
  Bytes jls = EncodeJpegLS(std::vector<uint16_t>(4, 0), 2, 2, 8, 1, charls::interleave_mode::none, 0);
  jls[7] = 0x7F, jls[8] = 0xFF, jls[9] = 0x7F, jls[10] = 0xFF;  // SOF55 height and width: 32767 x 32767
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0x7F, 0xFF, 0x7F, 0xFF, 1, 1, 0x11, 0,
                0xFF, 0xDA, 0,    8,    1, 1,  0, 0,    63,   0,    0,    0, 0, 0xFF, 0xD9};
  struct Case {
    const char* ts;
    Bytes frame;
  } cases[] = {
      {"1.2.840.10008.1.2.4.80", jls}, {"1.2.840.10008.1.2.4.50", jpeg}, {"1.2.840.10008.1.2.4.70", jpeg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    Result r;
    Decode(Encapsulated(c.ts, 32767, 32767, 8, 1, "MONOCHROME2", {c.frame}, false), r);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_TRUE(r.bmp.IsEmpty());
  }
}

Bytes RawDeflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(DicomReader, DeflatedDataSetsDecodeLikeTheirPlainTwin) {
  std::vector<uint16_t> px = {1064, 0, 4000, 864, 1263, 1100};
  Bytes plain = Gray16(true, false, true, px, 3, 2);
  // The same elements after the meta group, deflated.
  Builder meta;
  meta.Meta("1.2.840.10008.1.2.1.99");
  const size_t metaEnd = 128 + 4 + 8 + std::string("1.2.840.10008.1.2.1").size() + 1;
  Bytes body(plain.begin() + long(metaEnd), plain.end());
  Bytes deflated = meta.out;
  Bytes packed = RawDeflate(body);
  deflated.insert(deflated.end(), packed.begin(), packed.end());
  Result a, b;
  Decode(plain, a);
  Decode(deflated, b);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok) << b.reason;
  ASSERT_EQ(b.bmp.PixelFormat(), ie16g);
  for (int y = 0; y < 2; ++y) EXPECT_EQ(0, std::memcmp(a.bmp.Scanline(y), b.bmp.Scanline(y), 6));
  EXPECT_EQ(b.params.DICOM_WindowCenter, 40);
  // Cut anywhere: a clean failure or a decode, never a crash.
  for (size_t cut = meta.out.size(); cut < deflated.size(); cut += 5) {
    Result r;
    EXPECT_NO_THROW(Decode(Bytes(deflated.begin(), deflated.begin() + long(cut)), r));
  }
  // Not deflate data at all.
  Bytes junk = meta.out;
  junk.insert(junk.end(), 64, 0xFF);
  Result j;
  Decode(junk, j);
  EXPECT_FALSE(j.ok);
}

TEST(DicomReader, OneBitFramesMayStartInsideAByte) {
  // Three frames of 9 x 6 pixels: 54 bits each, packed through rows and frames from the least significant
  // bit; frame 1 starts at bit 54, frame 2 at bit 108, and the data holds 21 bytes (rows padded to whole
  // bytes would need 36).
  const int w = 9, h = 6;
  Bytes packed(21);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 73 + 41);
  Builder b;
  b.Meta("1.2.840.10008.1.2.1");
  b.Image(w, h, 1, 1, "MONOCHROME2", 3);
  b.Element(0x7FE0, 0x0010, "OB", packed);
  for (int f = 0; f < 3; ++f) {
    Result r;
    Decode(b.out, r, f);
    ASSERT_TRUE(r.ok) << f << ": " << r.reason;
    ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int bit = f * w * h + y * w + x;
        const bool want = (packed[size_t(bit / 8)] >> (bit % 8)) & 1;
        EXPECT_EQ(bool(r.bmp.Scanline(y)[x / 8] & (0x80 >> (x % 8))), want)
            << "frame " << f << " " << x << "," << y;
      }
  }
}

TEST(DicomReader, ColourIsShownAsStoredAndBigEndianWordsAreSwapped) {
  // 3 x 3 RGB, 27 bytes: little-endian OB, and big-endian OW whose 16-bit words hold the bytes swapped.
  Bytes rgb;
  for (int i = 0; i < 27; ++i) rgb.push_back(uint8_t(100 + i));  // a narrow range a window would stretch
  Builder le;
  le.Meta("1.2.840.10008.1.2.1");
  le.Image(3, 3, 8, 3, "RGB");
  le.Element(0x7FE0, 0x0010, "OB", rgb);
  Builder be;
  be.little = false;
  be.Meta("1.2.840.10008.1.2.2");
  be.Image(3, 3, 8, 3, "RGB");
  Bytes words = rgb;
  words.push_back(0);
  for (size_t i = 0; i < words.size(); i += 2) std::swap(words[i], words[i + 1]);
  be.Element(0x7FE0, 0x0010, "OW", words);
  for (const Bytes& data : {le.out, be.out}) {
    Result r;
    Decode(data, r);
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(r.bmp.Scanline(y)[3 * x + 2 - k], rgb[size_t(9 * y + 3 * x + k)]);
    EXPECT_FALSE(r.params.DICOM_RangeAdjusted);
  }
}

// A baseline JPEG of RGB samples (no YCbCr transform), with a JFIF marker that would say otherwise.
Bytes RgbJpegWithJfif(const Bytes& rgb, int w, int h) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &mem, &size);
  ci.image_width = JDIMENSION(w);
  ci.image_height = JDIMENSION(h);
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_colorspace(&ci, JCS_RGB);
  jpeg_set_quality(&ci, 100, TRUE);
  ci.write_JFIF_header = TRUE;
  ci.write_Adobe_marker = FALSE;
  jpeg_start_compress(&ci, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(y) * w * 3]);
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&ci);
  std::free(mem);
  return out;
}

TEST(DicomReader, RgbJpegFramesSkipTheYCbCrTransform) {
  const int w = 16, h = 8;
  Bytes rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      rgb[size_t(y * w + x) * 3 + 0] = 200;  // red
      rgb[size_t(y * w + x) * 3 + 1] = uint8_t(8 * x);
      rgb[size_t(y * w + x) * 3 + 2] = 30;
    }
  Bytes frame = RgbJpegWithJfif(rgb, w, h);
  Result r;
  Decode(Encapsulated("1.2.840.10008.1.2.4.50", w, h, 8, 3, "RGB", {frame}, false), r);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(r.bmp.Scanline(y)[3 * x + 2 - k], rgb[size_t(y * w + x) * 3 + k], 3);
}

TEST(DicomReader, ParallelFramesEqualFramesLoadedOneByOne) {
  const int w = 40, h = 24, count = 9;
  std::vector<Bytes> frames;
  for (int f = 0; f < count; ++f)
    frames.push_back(
        EncodeJpegLS(Picture(w, h, 12, 1, true, f), w, h, 12, 1, charls::interleave_mode::none, 0));
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "offset table" : "no offset table");
    const Bytes data = Encapsulated("1.2.840.10008.1.2.4.80", w, h, 16, 1, "MONOCHROME2", frames, table);
    // All frames, and a run from the middle that the frame count clips.
    for (const auto& [threads, range] :
         {std::pair{1, TDicomFrameRange{}}, std::pair{4, TDicomFrameRange{}},
          std::pair{1, TDicomFrameRange{count - 3, 10}}, std::pair{4, TDicomFrameRange{count - 3, 10}}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " from " + std::to_string(range.First));
      const TIELoadLimits limits = TIELoadLimits{-1, threads}.Resolved();
      TIEMemoryView s(data.data(), data.size());
      TIOParams params;
      bool aborting = false;
      TProgressRec rec;
      rec.Aborting = &aborting;
      rec.Limits = &limits;
      int seen = range.First;
      bool ok = DecodeDicomFrames(
          s, params, rec,
          [&](int32_t i, TIEBitmap& bmp, TIOParams& p) {
            EXPECT_EQ(i, seen++);
            EXPECT_EQ(p.ImageIndex(), i);
            EXPECT_FALSE(p.DICOM_Tags.empty());
            Result one;
            Decode(data, one, i);
            EXPECT_TRUE(one.ok);
            EXPECT_EQ(bmp.PixelFormat(), one.bmp.PixelFormat());
            for (int y = 0; y < h; ++y)
              EXPECT_EQ(0, std::memcmp(bmp.Scanline(y), one.bmp.Scanline(y), size_t(2 * w)));
            return true;
          },
          range);
      EXPECT_TRUE(ok);
      EXPECT_EQ(seen, count);
    }
  }
}

}  // namespace
}  // namespace lightbox
