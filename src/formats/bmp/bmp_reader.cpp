// BMP reader: every header generation, uncompressed 1/4/8/16/24/32-bit data, bit fields and RLE4/RLE8.
#include "formats/bmp/bmp_reader.h"

#include <algorithm>
#include <climits>

#include "formats/bmp/dib_core.h"

namespace lightbox {
namespace {

using namespace dib;

constexpr uint16_t kBmpSignature = 19778;  // "BM"

// Contiguous one bits of a mask from its lowest set bit, and that bit's position (31 for a zero mask).
struct MaskShape {
  int shift = 31;
  int ones = 0;
};
MaskShape ShapeOf(uint32_t mask) {
  MaskShape s;
  if (mask == 0) return s;
  s.shift = 0;
  while (!((mask >> s.shift) & 1u)) ++s.shift;
  while (s.shift + s.ones < 32 && ((mask >> (s.shift + s.ones)) & 1u)) ++s.ones;
  return s;
}

// A right shift by n, or a left shift by -n; the result is kept to its low 8 bits by the caller.
inline uint32_t ShiftRight(uint32_t v, int n) {
  if (n >= 32 || n <= -32) return 0;
  return n >= 0 ? v >> n : v << -n;
}

// Everything the decoders need to know about the image.
struct Layout {
  int32_t width = 0, height = 0;
  bool topDown = false;
  int32_t bits = 0;
  uint32_t compression = 0;
  int64_t rowLen = 0;  // stored row length
  uint32_t masks[4]{};
  bool headerBitfields = false;  // masks after a 40-byte (or odd-sized) header: no alpha, no ie32RGB
  const TRGB* palette = nullptr;
  int32_t paletteCount = 0;
};

// Walks the stored rows in file order, reporting progress before each; false when the load was stopped.
// fn(y) decodes one row into image row y and returns false when the stream had nothing left for it: every
// later row would decode alike, so that output row (and its mask row) is copied instead of decoded again.
template <class RowFn>
bool ForEachStoredRow(const Layout& l, TIEBitmap& bmp, TIEMask* mask, TProgressRec& progress, RowFn fn) {
  int32_t last = -99;
  std::vector<uint8_t> same, sameMask;
  for (int32_t i = 0; i < l.height; ++i) {
    if (!ReportProgress(progress, int32_t(int64_t(i) * 100 / l.height), last)) return false;
    const int32_t y = l.topDown ? i : l.height - 1 - i;
    if (!same.empty()) {
      std::memcpy(bmp.Scanline(y), same.data(), same.size());
      if (mask) std::memcpy(mask->Scanline(y), sameMask.data(), sameMask.size());
    } else if (!fn(y)) {
      const uint8_t* row = bmp.Scanline(y);
      same.assign(row, row + bmp.RowLen());
      if (mask) sameMask.assign(mask->Scanline(y), mask->Scanline(y) + mask->RowLen());
    }
  }
  return true;
}

bool IsWhite(TRGB c) {
  return c.r == 255 && c.g == 255 && c.b == 255;
}
bool IsBlack(TRGB c) {
  return c.r == 0 && c.g == 0 && c.b == 0;
}

// Rows stored exactly as the bitmap holds them: each is read straight into place, one read per row.
void DecodeVerbatim(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> spill;
  const int64_t direct = std::min<int64_t>(l.rowLen, bmp.RowLen());
  if (direct < l.rowLen) spill.resize(size_t(l.rowLen - direct));
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    ReadFill(s, bmp.Scanline(y), direct);
    if (!spill.empty()) ReadFill(s, spill.data(), int64_t(spill.size()));
    return true;  // reading into place costs no more than copying
  });
}

void Decode1(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const bool twoEntries = l.paletteCount == 2;
  const bool invert = twoEntries && IsWhite(l.palette[0]) && IsBlack(l.palette[1]);
  const size_t copy = std::min<size_t>(size_t(l.rowLen), size_t(bmp.RowLen()));
  if (bmp.PixelFormat() == ie24RGB) {
    // Any other two colours: set bits take entry 1, clear bits entry 0.
    PaletteLut lut(l.palette, l.paletteCount);
    std::vector<uint8_t> idx(size_t(l.width));
    ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
      const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
      for (int32_t x = 0; x < l.width; ++x) idx[size_t(x)] = (row[size_t(x) >> 3] >> (7 - (x & 7))) & 1;
      IndexesToRgb(idx.data(), bmp.Scanline(y), l.width, lut);
      return got;
    });
    return;
  }
  if (!invert) return DecodeVerbatim(s, bmp, l, progress);
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    for (size_t k = 0; k < copy; ++k) d[k] = uint8_t(~row[k]);
    return got;
  });
}

// Uncompressed 4- and 8-bit rows, as indexes (ie8p) or colours.
void DecodePaletted(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  if (l.bits == 8 && bmp.PixelFormat() == ie8p) return DecodeVerbatim(s, bmp, l, progress);
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  std::vector<uint8_t> idx(l.bits == 4 ? size_t(l.width) : 0);
  const bool native = bmp.PixelFormat() == ie8p;
  PaletteLut lut(l.palette, l.paletteCount);
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    const uint8_t* indexes = row.data();
    if (l.bits == 4) {
      UnpackNibbles(row.data(), idx.data(), l.width);
      indexes = idx.data();
    }
    uint8_t* d = bmp.Scanline(y);
    if (native) {
      std::memcpy(d, indexes, size_t(l.width));
    } else {
      IndexesToRgb(indexes, d, l.width, lut);
    }
    return got;
  });
}

// Sets n bytes to v. Runs are mostly a few pixels long, where a string store starts slowly: short runs are
// written as two overlapping stores inside the run.
inline void FillRun(uint8_t* d, uint8_t v, size_t n) {
  const uint64_t pattern = 0x0101010101010101ull * v;
  if (n >= 16) {
    std::memset(d, v, n);
  } else if (n >= 8) {
    std::memcpy(d, &pattern, 8);
    std::memcpy(d + n - 8, &pattern, 8);
  } else if (n >= 4) {
    std::memcpy(d, &pattern, 4);
    std::memcpy(d + n - 4, &pattern, 4);
  } else if (n >= 2) {
    std::memcpy(d, &pattern, 2);
    std::memcpy(d + n - 2, &pattern, 2);
  } else if (n == 1) {
    *d = v;
  }
}

// The same for packed colours.
inline void FillRun(uint32_t* d, uint32_t v, size_t n) {
  if (n >= 4) {
    const uint32_t quad[4] = {v, v, v, v};
    for (size_t k = 0; k + 4 <= n; k += 4) std::memcpy(d + k, quad, 16);
    std::memcpy(d + n - 4, quad, 16);
  } else {
    for (size_t k = 0; k < n; ++k) d[k] = v;
  }
}

// Run-length data (RLE8 or RLE4) decoded into rows of output values: map(index) gives the value stored for
// an index, and pixels the data never sets stay 0 (index 0, or black). put(storedRow, values) receives every
// stored row once, in file order, including the rows the data skipped.
template <bool kFourBit, class Value, class Map, class PutRow>
void DecodeRle(const uint8_t* p, size_t n, const Layout& l, uint8_t dropFrom, TProgressRec& progress, Map map,
               PutRow put) {
  const int32_t w = l.width, h = l.height;
  std::vector<Value> row(size_t(w), Value(0));
  int32_t y = 0;
  int64_t x = 0;  // kept at most w: every position from there on behaves alike
  auto flush = [&] {
    put(y, row.data());
    std::fill(row.begin(), row.end(), Value(0));
    ++y;
  };
  // 4-bit pixels: indexes beyond the palette neither write nor advance in colour output, and pixels beyond
  // the width are dropped.
  auto nibble = [&](uint8_t v) {
    if (v >= dropFrom) return;
    if (x < w) row[size_t(x++)] = map(v);
  };
  int32_t last = -99;
  size_t i = 0;
  bool stop = false;
  while (!stop && i + 1 < n) {
    const uint8_t c = p[i], d = p[i + 1];
    i += 2;
    if (c > 0) {
      if constexpr (kFourBit) {
        for (int k = 0; k < c; ++k) nibble((k & 1) ? (d & 15) : (d >> 4));
      } else {
        // 8-bit pixels at or beyond the width all land on the last pixel.
        const int64_t fit = std::min<int64_t>(c, w - x);
        const Value v = map(d);
        FillRun(row.data() + x, v, size_t(fit));
        x += fit;
        if (fit < c) row[size_t(w - 1)] = v;
      }
    } else if (d == 0) {  // end of line
      if (kFourBit && y + 1 >= h) {
        x = 0;  // the row number stays on the last row
      } else {
        flush();
        x = 0;
        if (y >= h) return;
      }
      if (!ReportProgress(progress, int32_t(int64_t(y) * 100 / h), last)) stop = true;
    } else if (d == 1) {  // end of bitmap
      break;
    } else if (d == 2) {  // delta
      if (i + 2 > n) break;
      const uint8_t dx = p[i], dy = p[i + 1];
      i += 2;
      if (int64_t(y) + dy >= h) break;
      for (int k = 0; k < dy; ++k) flush();
      x = std::min<int64_t>(x + dx, w);
    } else {  // absolute run of d pixels
      const size_t bytes = kFourBit ? (size_t(d) + 1) / 2 : d;
      const size_t avail = std::min(bytes, n - i);
      if constexpr (kFourBit) {
        for (size_t k = 0; k < avail; ++k) {
          nibble(p[i + k] >> 4);
          if (2 * k + 1 < d) nibble(p[i + k] & 15);
        }
      } else if (avail > 0) {
        const size_t fit = size_t(std::min<int64_t>(int64_t(avail), w - x));
        for (size_t k = 0; k < fit; ++k) row[size_t(x) + k] = map(p[i + k]);
        x += int64_t(fit);
        if (fit < avail) row[size_t(w - 1)] = map(p[i + avail - 1]);
      }
      i += avail + (bytes & 1);
      if (avail < bytes) break;
    }
  }
  while (y < h) flush();
}

void DecodeRleImage(TStream& s, TIEBitmap& bmp, const Layout& l, int64_t compLen, TProgressRec& progress) {
  std::vector<uint8_t> data(size_t(std::max<int64_t>(compLen, 0)));
  data.resize(size_t(ReadFill(s, data.data(), int64_t(data.size()))));
  auto rowOf = [&](int32_t stored) { return bmp.Scanline(l.topDown ? stored : l.height - 1 - stored); };
  const bool fourBit = l.bits == 4;
  if (bmp.PixelFormat() == ie8p) {
    auto map = [](uint8_t v) { return v; };
    auto put = [&](int32_t stored, const uint8_t* v) { std::memcpy(rowOf(stored), v, size_t(l.width)); };
    if (fourBit) return DecodeRle<true, uint8_t>(data.data(), data.size(), l, 16, progress, map, put);
    return DecodeRle<false, uint8_t>(data.data(), data.size(), l, 255, progress, map, put);
  }
  // Colour output: indexes beyond the palette are black, as are pixels the data skips.
  const PaletteLut lut(l.palette, l.paletteCount);
  auto map = [&](uint8_t v) { return lut.Packed(v); };
  auto put = [&](int32_t stored, const uint32_t* v) { PackedToRgb(v, rowOf(stored), l.width); };
  if (fourBit) {
    const uint8_t dropFrom = uint8_t(std::clamp(l.paletteCount, 0, 16));
    return DecodeRle<true, uint32_t>(data.data(), data.size(), l, dropFrom, progress, map, put);
  }
  DecodeRle<false, uint32_t>(data.data(), data.size(), l, 255, progress, map, put);
}

void Decode16(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const MaskShape r = ShapeOf(l.masks[0]), g = ShapeOf(l.masks[1]), b = ShapeOf(l.masks[2]);
  const bool gray = r.ones == 32 || g.ones == 32 || b.ones == 32;
  const int shR = r.ones + g.ones + b.ones - 8, shG = g.ones + b.ones - 8, shB = 8 - b.ones;
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    if (gray) {
      if (bmp.PixelFormat() == ie16g) {
        for (int32_t x = 0; x < l.width; ++x) {
          uint16_t v = U16(&row[2 * size_t(x)]);
          std::memcpy(d + 2 * size_t(x), &v, 2);
        }
      } else {
        for (int32_t x = 0; x < l.width; ++x) std::memset(d + 3 * size_t(x), row[2 * size_t(x) + 1], 3);
      }
      return got;
    }
    for (int32_t x = 0; x < l.width; ++x) {
      const uint32_t v = U16(&row[2 * size_t(x)]);
      d[3 * x + 2] = uint8_t(ShiftRight(v & l.masks[0], shR));
      d[3 * x + 1] = uint8_t(ShiftRight(v & l.masks[1], shG));
      d[3 * x + 0] = uint8_t(ShiftRight(v & l.masks[2], -shB));
    }
    return got;
  });
}

struct Channel32 {
  uint32_t mask;
  int shift;
  uint32_t divisor, multiplier;
  explicit Channel32(uint32_t m) : mask(m) {
    MaskShape s = ShapeOf(m);
    shift = s.shift;
    divisor = 1u << std::max(0, s.ones - 8);
    multiplier = 1u << std::max(0, 8 - s.ones);
  }
  uint8_t operator()(uint32_t p) const {
    return uint8_t(std::min<uint64_t>(uint64_t((p & mask) >> shift) / divisor * multiplier, 255));
  }
};

void Decode32(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress,
              std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const Channel32 cr(l.masks[0]), cg(l.masks[1]), cb(l.masks[2]), ca(l.masks[3]);
  const bool native = bmp.PixelFormat() == ie32RGB;
  const bool standard = l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF &&
                        (l.masks[3] == 0xFF000000 || l.masks[3] == 0);
  if (native) bmp.SetAlphaLocation(iaRGBA);
  TIEMask* mask = nullptr;
  if (!native && !ignoreAlpha) {
    if (l.masks[3] == 0) {
      alphaMask.reset();  // every alpha value would be 0: no real transparency
    } else {
      if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
      if (alphaMask->AllocateBits(l.width, l.height, 8)) {
        alphaMask->Fill(255);
        mask = alphaMask.get();
      } else {
        alphaMask.reset();
      }
    }
  }
  bool all255 = true, all0 = true;
  ForEachStoredRow(l, bmp, mask, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    uint8_t* m = mask ? mask->Scanline(y) : nullptr;
    const uint8_t* src = row.data();
    for (int32_t x = 0; x < l.width; ++x, src += 4) {
      uint8_t b, g, r, a;
      if (standard) {
        b = src[0], g = src[1], r = src[2], a = l.masks[3] ? src[3] : 0;
      } else {
        const uint32_t p = U32(src);
        b = cb(p), g = cg(p), r = cr(p), a = ca(p);
      }
      if (native) {
        d[4 * x] = b, d[4 * x + 1] = g, d[4 * x + 2] = r, d[4 * x + 3] = a;
      } else {
        d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
        if (m) {
          m[x] = a;
          all255 &= a == 255;
          all0 &= a == 0;
        }
      }
    }
    return got;
  });
  if (mask && (all255 || all0)) alphaMask.reset();
}

// Clears every row: used where the data decodes nothing, so no uninitialised memory is handed out.
void ClearRows(TIEBitmap& bmp) {
  for (int32_t y = 0; y < bmp.Height(); ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLen()));
}

void SetSampleLayout(TIOParams& params, int32_t bits) {
  // Bits per pixel, then bits per sample and samples per pixel; other depths leave the fields alone.
  static constexpr int32_t kLayouts[][3] = {{1, 1, 1},  {4, 4, 1},  {8, 8, 1},
                                            {16, 5, 3}, {24, 8, 3}, {32, 8, 4}};
  for (const auto& l : kLayouts) {
    if (l[0] != bits) continue;
    params.BitsPerSample = l[1];
    params.SamplesPerPixel = l[2];
  }
}

TIOBMPVersion VersionOf(uint32_t headerSize) {
  switch (headerSize) {
    case 12:
      return ioBMP_BMOS2V1;
    case 40:
      return ioBMP_BM3;
    case 64:
      return ioBMP_BMOS2V2;
    case 56:
      return ioBMP_V3;
    case 108:
      return ioBMP_V4;
    case 124:
      return ioBMP_V5;
    default:
      return ioBMP_BM;
  }
}

}  // namespace

void ReadBMPStream(TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool NoFileHeader,
                   std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha) {
  const int64_t start = Stream.Position();
  const int64_t streamSize = Stream.Size();

  // File header.
  uint32_t fileSize = 0, pixelOffset = 0;
  if (NoFileHeader || IOParams.IsResource) {
    fileSize = uint32_t(std::clamp<int64_t>(streamSize - start, 0, UINT32_MAX));
  } else {
    uint8_t fh[14];
    if (Stream.Read(fh, 14) != 14 || U16(fh) != kBmpSignature) return SetAborting(Progress);
    fileSize = U32(fh + 2);
    pixelOffset = U32(fh + 10);
  }
  if (BlockSize <= 0 && fileSize != 0) BlockSize = fileSize;

  // Info header: its size selects the layout.
  const int64_t headerStart = Stream.Position();
  uint8_t hb[124]{};
  if (ReadFill(Stream, hb, 4) != 4) return SetAborting(Progress);
  const uint32_t headerSize = U32(hb);
  if (int64_t(headerSize) > streamSize) return SetAborting(Progress);
  const TIOBMPVersion version = VersionOf(headerSize);
  const bool known = version != ioBMP_BM;
  const uint32_t readLen = std::min<uint32_t>(headerSize, known ? 124 : 64);
  if (readLen > 4) ReadFill(Stream, hb + 4, readLen - 4);
  Stream.SetPosition(headerStart + std::max<uint32_t>(headerSize, 4));
  IOParams.FreeColorMap();

  InfoHeader h;
  if (version == ioBMP_BMOS2V1) {
    h.size = 12;
    h.width = U16(hb + 4);
    h.height = U16(hb + 6);
    h.planes = U16(hb + 8);
    h.bits = U16(hb + 10);
  } else {
    h = ParseInfoHeader(hb);
  }
  IOParams.BMP_Version = version;

  // A negative width has no meaning, and the most negative height has no absolute value.
  if (h.width < 0 || h.height == INT32_MIN) return SetAborting(Progress);
  Layout l;
  l.width = h.width;
  l.topDown = h.height < 0;
  l.height = l.topDown ? -h.height : h.height;
  l.bits = h.bits;
  l.compression = h.compression;
  IOParams.Width = IOParams.OriginalWidth = l.width;
  IOParams.Height = IOParams.OriginalHeight = l.height;
  if (version == ioBMP_BMOS2V1) {
    IOParams.UpdateDpi(0, 0);
  } else {
    UpdateDpiFromPpm(IOParams, h.ppmX, h.ppmY);
  }

  std::vector<TRGB> palette;
  if (l.bits <= 8) {
    int32_t count = 1 << l.bits;
    if (version != ioBMP_BMOS2V1 && h.colorsUsed != 0 && h.colorsUsed <= 256) count = int32_t(h.colorsUsed);
    palette = ReadPalette(Stream, count, version == ioBMP_BMOS2V1 ? 3 : 4);
    IOParams.InitColorMap(count, palette.data());
  }
  l.palette = palette.data();
  l.paletteCount = int32_t(palette.size());

  const bool headerMasks = version == ioBMP_V3 || version == ioBMP_V4 || version == ioBMP_V5;
  if (h.compression == 3 && headerMasks) {
    std::copy(h.masks, h.masks + 4, l.masks);
  } else if (h.compression == 3 && (version == ioBMP_BM3 || version == ioBMP_BM) &&
             (l.bits == 16 || l.bits == 32)) {
    uint8_t m[12];
    ReadFill(Stream, m, 12);
    l.masks[0] = U32(m), l.masks[1] = U32(m + 4), l.masks[2] = U32(m + 8), l.masks[3] = 0;
    l.headerBitfields = true;
  } else if (l.bits == 16) {
    l.masks[0] = 0x7C00, l.masks[1] = 0x3E0, l.masks[2] = 0x1F;
  } else if (l.bits == 32) {
    l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF, l.masks[3] = 0xFF000000;
  }

  if (l.bits > 32) return SetAborting(Progress);
  IOParams.SetImageCount(1);
  if (h.compression == 0 || h.compression == 3) IOParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  if (h.compression == 1 || h.compression == 2) IOParams.BMP_Compression = ioBMP_RLE;

  if (pixelOffset != 0) Stream.SetPosition(start + pixelOffset);
  const int64_t pos = Stream.Position();
  int64_t compLen = BlockSize > 0 ? start + BlockSize - pos : int64_t(h.imageSize);
  compLen = std::clamp<int64_t>(compLen, 0, std::max<int64_t>(streamSize - pos, 0));

  SetSampleLayout(IOParams, l.bits);
  if (ParamsOnly || !Bitmap || l.width == 0 || l.height == 0) return;

  l.rowLen = StoredRowLen(l.width, std::max(l.bits, 1));
  if (l.rowLen < 0) return SetAborting(Progress);

  const bool native = IOParams.NativePixelFormat;
  TIEPixelFormat format = ie24RGB;
  if (l.bits == 1) {
    const bool plain = l.paletteCount != 2 || (IsBlack(palette[0]) && IsWhite(palette[1])) ||
                       (IsWhite(palette[0]) && IsBlack(palette[1]));
    if (plain || native || l.compression != 0) format = ie1g;
  } else if ((l.bits == 4 || l.bits == 8) && native) {
    format = ie8p;
  } else if (l.bits == 16 && native && l.masks[0] == UINT32_MAX && l.masks[1] == UINT32_MAX &&
             l.masks[2] == UINT32_MAX) {
    format = ie16g;
  } else if (l.bits == 32 && native && !l.headerBitfields) {
    format = ie32RGB;
  }
  if (!Bitmap->Allocate(l.width, l.height, format, -1, 255)) return SetAborting(Progress);
  Progress.per1 = 100.0 / l.height;

  if (format == ie8p) {
    for (int32_t i = 0; i < l.paletteCount && i < 256; ++i) Bitmap->SetPalette(i, palette[size_t(i)]);
    Bitmap->SetPaletteUsed(l.bits == 4 ? 16 : 256);
  }

  switch (l.bits) {
    case 1:
      if (l.compression == 0) return Decode1(Stream, *Bitmap, l, Progress);
      break;
    case 4:
    case 8:
      if (l.compression == 0) return DecodePaletted(Stream, *Bitmap, l, Progress);
      if ((l.bits == 8 && l.compression == 1) || (l.bits == 4 && l.compression == 2))
        return DecodeRleImage(Stream, *Bitmap, l, compLen, Progress);
      break;
    case 16:
      return Decode16(Stream, *Bitmap, l, Progress);
    case 24:
      return DecodeVerbatim(Stream, *Bitmap, l, Progress);
    case 32:
      return Decode32(Stream, *Bitmap, l, Progress, AlphaMask, IgnoreAlpha);
    default:
      break;
  }
  ClearRows(*Bitmap);
}

}  // namespace lightbox
