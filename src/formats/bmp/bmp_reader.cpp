// BMP reader: every header generation, uncompressed 1/4/8/16/24/32-bit data, bit fields and RLE4/RLE8.
#include "formats/bmp/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "formats/bmp/dib_core.h"
#include "formats/data_claim.h"
#include "image/settings.h"
#include "streams/endian.h"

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
  s.shift = std::countr_zero(mask);
  s.ones = std::countr_one(mask >> s.shift);
  return s;
}

// One channel of a bit-field pixel, brought to the full 0-255 range: a narrower field has its bits repeated
// below themselves (so that all ones is 255, as for the 8-bit data), a wider one keeps its top 8. Masks may
// come in any order.
struct Channel {
  uint32_t mask;
  int shift, drop;
  uint32_t max;       // the largest value of the field's contiguous run
  uint8_t wide[128];  // narrow fields: value -> 8 bits
  explicit Channel(uint32_t m) : mask(m) {
    MaskShape s = ShapeOf(m);
    shift = s.shift;
    drop = std::max(0, s.ones - 8);
    max = s.ones >= 32 ? UINT32_MAX : (1u << s.ones) - 1;
    for (uint32_t v = 0; v < 128; ++v) wide[v] = Replicate(v, s.ones);
  }
  static uint8_t Replicate(uint32_t v, int ones) {
    if (ones <= 0 || ones >= 8) return 0;
    uint32_t out = 0;
    for (int pos = 8 - ones;; pos -= ones) {
      if (pos <= 0) {
        out |= v >> -pos;
        break;
      }
      out |= v << pos;
    }
    return uint8_t(out);
  }
  uint8_t operator()(uint32_t p) const {
    const uint32_t v = (p & mask) >> shift;
    if (v > max) return 255;  // bits above a gap in the mask
    if (drop > 0 || max >= 255) return uint8_t(std::min<uint32_t>(v >> drop, 255));
    return wide[v];
  }
};

// Everything the decoders need to know about the image.
struct Layout {
  int32_t width = 0, height = 0;
  bool topDown = false;
  int32_t bits = 0;
  uint32_t compression = 0;
  int64_t rowLen = 0;  // stored row length
  uint32_t masks[4]{};
  bool noAlphaMask = false;  // bit fields without an alpha mask: no transparency, no ie32RGB
  const TRGB* palette = nullptr;
  int32_t paletteCount = 0;
};

// Walks the stored rows in file order, reporting progress before each; false when the load was stopped.
// fn(y) decodes one row into image row y and returns false when the stream had nothing left for it: every
// later row would decode alike, so that output row (and its mask row) is copied instead of decoded again.
// The mask may appear while the rows are walked (mask is read before every row).
template <class RowFn>
bool ForEachStoredRow(const Layout& l, TIEBitmap& bmp, TIEMask* const& mask, TProgressRec& progress,
                      RowFn fn) {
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
// A 1-bit image's colour for bit value i; an entry the palette lacks is black (as PaletteLut gives).
TRGB Bit1Colour(const Layout& l, int i) {
  return i < l.paletteCount ? l.palette[i] : TRGB{0, 0, 0};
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

// 1-bit rows with any two colours but black and white: set bits take entry 1, clear bits entry 0.
void DecodeBits1Colour(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  PaletteLut lut(l.palette, l.paletteCount);
  std::vector<uint8_t> idx(size_t(l.width));
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    for (int32_t x = 0; x < l.width; ++x) idx[size_t(x)] = (row[size_t(x) >> 3] >> (7 - (x & 7))) & 1;
    IndexesToRgb(idx.data(), bmp.Scanline(y), l.width, lut);
    return got;
  });
}

// 1-bit rows whose palette is white then black: every bit inverted, so that set bits are white.
void DecodeBits1Inverted(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const size_t copy = std::min<size_t>(size_t(l.rowLen), size_t(bmp.RowLen()));
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    for (size_t k = 0; k < copy; ++k) d[k] = uint8_t(~row[k]);
    return got;
  });
}

// Uncompressed 4- and 8-bit rows, as indexes (ie8p) or colours.
void DecodePaletted(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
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

// The run-length data, read through a window of the stream instead of whole: the data of a big RLE file
// would otherwise sit in memory beside the bitmap it decodes into.
class RleWindow {
 public:
  // The most one command reads: its two bytes, then a delta's two or an absolute run of 255 and its pad.
  static constexpr size_t kCommand = 2 + 256;

  RleWindow(TStream& s, int64_t length) : s_(s), left_(std::max<int64_t>(length, 0)) {
    buf_.resize(size_t(std::min<int64_t>(left_, kChunk)) + kCommand);
    Refill();
  }
  // Makes at least kCommand bytes from i on visible (fewer only at the end of the data); answers where
  // the byte at i now is. (By value: a reference would keep the decoder's position out of a register.)
  size_t Ensure(size_t i) {
    if (i > n_ || n_ - i >= kCommand || left_ == 0) return i;
    std::memmove(buf_.data(), buf_.data() + i, n_ - i);
    n_ -= i;
    Refill();
    return 0;
  }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return n_; }
  // The position from which Ensure has work to do (none once the rest of the data is in the window).
  size_t Limit() const { return left_ == 0 ? SIZE_MAX : n_ - std::min(n_, kCommand); }

 private:
  static constexpr int64_t kChunk = 64 * 1024;
  void Refill() {
    const int64_t want = std::min<int64_t>(left_, int64_t(buf_.size() - n_));
    const int64_t got = std::max<int64_t>(ReadFill(s_, buf_.data() + n_, want), 0);
    n_ += size_t(got);
    left_ = got < want ? 0 : left_ - got;  // a short read: the stream has ended
  }
  TStream& s_;
  int64_t left_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
};

// Run-length data (RLE8 or RLE4) decoded into rows of output values: map(index) gives the value stored for
// an index, and pixels the data never sets hold index 0 (its colour in colour output, so that both outputs
// show the same picture). put(storedRow, values) receives every stored row once, in file order, including
// the rows the data skipped.
template <bool kFourBit, class Value, class Map, class PutRow>
void DecodeRle(RleWindow& src, const Layout& l, uint8_t dropFrom, TProgressRec& progress, Map map,
               PutRow put) {
  const int32_t w = l.width, h = l.height;
  const Value blank = map(0);
  std::vector<Value> row(size_t(w), blank);
  int32_t y = 0;
  int64_t x = 0;  // kept at most w: every position from there on behaves alike
  auto flush = [&] {
    put(y, row.data());
    std::fill(row.begin(), row.end(), blank);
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
  const uint8_t* p = src.data();
  size_t n = src.size(), limit = src.Limit();
  for (;;) {
    // Every check below against the window's end is one against the data's end: a command fits in it.
    if (i > limit) [[unlikely]] {
      i = src.Ensure(i);
      p = src.data();
      n = src.size();
      limit = src.Limit();
    }
    if (stop || i + 1 >= n) break;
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
  RleWindow data(s, compLen);
  auto rowOf = [&](int32_t stored) { return bmp.Scanline(l.topDown ? stored : l.height - 1 - stored); };
  const bool fourBit = l.bits == 4;
  if (bmp.PixelFormat() == ie8p) {
    auto map = [](uint8_t v) { return v; };
    auto put = [&](int32_t stored, const uint8_t* v) { std::memcpy(rowOf(stored), v, size_t(l.width)); };
    if (fourBit) return DecodeRle<true, uint8_t>(data, l, 16, progress, map, put);
    return DecodeRle<false, uint8_t>(data, l, 255, progress, map, put);
  }
  // Colour output: indexes beyond the palette are black.
  const PaletteLut lut(l.palette, l.paletteCount);
  auto map = [&](uint8_t v) { return lut.Packed(v); };
  auto put = [&](int32_t stored, const uint32_t* v) { PackedToRgb(v, rowOf(stored), l.width); };
  if (fourBit) {
    const uint8_t dropFrom = uint8_t(std::clamp(l.paletteCount, 0, 16));
    return DecodeRle<true, uint32_t>(data, l, dropFrom, progress, map, put);
  }
  DecodeRle<false, uint32_t>(data, l, 255, progress, map, put);
}

// 16-bit data whose masks are all 32 one bits: grey words.
void DecodeGray16(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const bool native = bmp.PixelFormat() == ie16g;
  ForEachStoredRow(l, bmp, nullptr, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    if (native) {
      for (int32_t x = 0; x < l.width; ++x) {
        const uint16_t v = LoadLE16(&row[2 * size_t(x)]);
        std::memcpy(d + 2 * size_t(x), &v, 2);
      }
    } else {
      for (int32_t x = 0; x < l.width; ++x) std::memset(d + 3 * size_t(x), row[2 * size_t(x) + 1], 3);
    }
    return got;
  });
}

// 16- and 32-bit bit-field data (kBytes per pixel), with its alpha mask when the header has one.
template <int kBytes>
void DecodeFields(TStream& s, TIEBitmap& bmp, const Layout& l, TProgressRec& progress,
                  std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  std::vector<uint8_t> row(size_t(l.rowLen) + 4);
  const Channel cr(l.masks[0]), cg(l.masks[1]), cb(l.masks[2]), ca(l.masks[3]);
  const bool native = kBytes == 4 && bmp.PixelFormat() == ie32RGB;
  const bool standard = kBytes == 4 && l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF &&
                        (l.masks[3] == 0xFF000000 || l.masks[3] == 0);
  if (native) bmp.SetAlphaLocation(iaRGBA);
  // The mask is made only once the alpha values differ from row to row or within one: until then they are
  // all 255 or all 0, and such a mask would be dropped again, after costing a full-size buffer.
  const bool wantMask = !native && !ignoreAlpha && l.masks[3] != 0;
  if (!native && !ignoreAlpha && !wantMask) alphaMask.reset();  // every alpha value would be 0
  TIEMask* mask = nullptr;
  std::vector<uint8_t> alphaRow(wantMask ? size_t(l.width) : 0);
  bool all255 = true, all0 = true, maskFailed = false;
  auto keepAlpha = [&](int32_t y) {
    if (!mask && !maskFailed) {
      bool row255 = true, row0 = true;
      for (uint8_t a : alphaRow) row255 &= a == 255, row0 &= a == 0;
      const bool before255 = all255;  // the value every earlier row holds (either, before the first)
      all255 &= row255, all0 &= row0;
      if (all255 || all0) return;
      if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
      if (!alphaMask->AllocateBits(l.width, l.height, 8, PixelLimit(progress))) {
        alphaMask.reset();
        maskFailed = true;
        return;
      }
      alphaMask->Fill(before255 ? 255 : 0);
      mask = alphaMask.get();
    }
    if (mask) std::memcpy(mask->Scanline(y), alphaRow.data(), alphaRow.size());
  };
  ForEachStoredRow(l, bmp, mask, progress, [&](int32_t y) {
    const bool got = ReadFill(s, row.data(), l.rowLen) > 0;
    uint8_t* d = bmp.Scanline(y);
    uint8_t* m = wantMask ? alphaRow.data() : nullptr;
    const uint8_t* src = row.data();
    for (int32_t x = 0; x < l.width; ++x, src += kBytes) {
      uint8_t b, g, r, a;
      if (standard) {
        b = src[0], g = src[1], r = src[2], a = l.masks[3] ? src[3] : 0;
      } else {
        const uint32_t p = kBytes == 4 ? LoadLE32(src) : LoadLE16(src);
        b = cb(p), g = cg(p), r = cr(p), a = ca(p);
      }
      if (native) {
        d[4 * x] = b, d[4 * x + 1] = g, d[4 * x + 2] = r, d[4 * x + 3] = a;
      } else {
        d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
        if (m) m[x] = a;
      }
    }
    if (m) keepAlpha(y);
    return got;
  });
  if (wantMask && !mask) alphaMask.reset();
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

// The file's pixel layouts, each decoded by one loop; classified once from the header and the pixel format.
enum class Kind {
  kNone,           // nothing this reader decodes
  kVerbatim,       // stored rows are the bitmap's rows (1-bit black/white, 8-bit indexes, 24-bit)
  kBits1Inverted,  // 1-bit, palette white then black
  kBits1Colour,    // 1-bit with any other two colours, into ie24RGB
  kPaletted,       // uncompressed 4- and 8-bit, into indexes or colours
  kRle,            // RLE8 or RLE4
  kGray16,
  kFields16,
  kFields32,
};

Kind Classify(const Layout& l, TIEPixelFormat format) {
  switch (l.bits) {
    case 1:
      if (l.compression != 0) return Kind::kNone;
      if (format == ie24RGB) return Kind::kBits1Colour;
      if (IsWhite(Bit1Colour(l, 0)) && IsBlack(Bit1Colour(l, 1))) return Kind::kBits1Inverted;
      return Kind::kVerbatim;
    case 4:
    case 8:
      if (l.compression == 0) return l.bits == 8 && format == ie8p ? Kind::kVerbatim : Kind::kPaletted;
      if ((l.bits == 8 && l.compression == 1) || (l.bits == 4 && l.compression == 2)) return Kind::kRle;
      return Kind::kNone;
    case 16: {
      const bool gray =
          ShapeOf(l.masks[0]).ones == 32 || ShapeOf(l.masks[1]).ones == 32 || ShapeOf(l.masks[2]).ones == 32;
      return gray ? Kind::kGray16 : Kind::kFields16;
    }
    case 24:
      return Kind::kVerbatim;
    case 32:
      return Kind::kFields32;
    default:
      return Kind::kNone;
  }
}

TIEPixelFormat ChooseFormat(const Layout& l, bool native) {
  if (l.bits == 1) {
    // Only the first two entries matter; a one-entry palette leaves the set bits black.
    const TRGB c0 = Bit1Colour(l, 0), c1 = Bit1Colour(l, 1);
    const bool plain = (IsBlack(c0) && IsWhite(c1)) || (IsWhite(c0) && IsBlack(c1));
    return plain || native || l.compression != 0 ? ie1g : ie24RGB;
  }
  if ((l.bits == 4 || l.bits == 8) && native) return ie8p;
  if (l.bits == 16 && native && l.masks[0] == UINT32_MAX && l.masks[1] == UINT32_MAX &&
      l.masks[2] == UINT32_MAX)
    return ie16g;
  if (l.bits == 32 && native && !l.noAlphaMask) return ie32RGB;
  return ie24RGB;
}

// Bytes of image memory the load takes: the bitmap, and the mask 32-bit data may need.
int64_t ImageBytes(const Layout& l, TIEPixelFormat format) {
  const int64_t w = l.width, h = l.height;
  int64_t perRow = 0;
  switch (format) {
    case ie1g:
      perRow = (w + 7) / 8;
      break;
    case ie8p:
      perRow = w;
      break;
    case ie16g:
      perRow = 2 * w;
      break;
    case ie32RGB:
      perRow = 4 * w;
      break;
    default:
      perRow = l.bits == 32 || (l.bits == 16 && l.masks[3] != 0) ? 4 * w : 3 * w;
      break;
  }
  return SaturatingMul(perRow, h);
}

// The header fields, palette and masks, read from the info header on.
struct Header {
  TIOBMPVersion version = ioBMP_BM;
  InfoHeader info;
  Layout layout;
  std::vector<TRGB> palette;
};

// Reads the info header, the palette and the masks that follow the header. False when the header is bad.
bool ReadHeader(TStream& stream, int64_t streamSize, TIOParams& params, Header& out, TProgressRec& progress) {
  const int64_t headerStart = stream.Position();
  uint8_t hb[124]{};
  if (ReadFill(stream, hb, 4) != 4) return SetAborting(progress, "the file ends inside its header"), false;
  const uint32_t headerSize = LoadLE32(hb);
  if (int64_t(headerSize) > streamSize)
    return SetAborting(progress, "the BMP header is larger than the file"), false;
  const TIOBMPVersion version = VersionOf(headerSize);
  const bool known = version != ioBMP_BM;
  const uint32_t readLen = std::min<uint32_t>(headerSize, known ? 124 : 64);
  if (readLen > 4) ReadFill(stream, hb + 4, readLen - 4);
  stream.SetPosition(headerStart + std::max<uint32_t>(headerSize, 4));
  params.FreeColorMap();

  InfoHeader& h = out.info;
  if (version == ioBMP_BMOS2V1) {
    h.size = 12;
    h.width = LoadLE16(hb + 4);
    h.height = LoadLE16(hb + 6);
    h.planes = LoadLE16(hb + 8);
    h.bits = LoadLE16(hb + 10);
  } else {
    h = ParseInfoHeader(hb);
  }
  out.version = version;
  params.BMP_Version = version;

  // A negative width has no meaning, and the most negative height has no absolute value.
  if (h.width < 0 || h.height == INT32_MIN)
    return SetAborting(progress, "the BMP header gives an impossible size"), false;
  Layout& l = out.layout;
  l.width = h.width;
  l.topDown = h.height < 0;
  l.height = l.topDown ? -h.height : h.height;
  l.bits = h.bits;
  l.compression = h.compression;
  params.Width = params.OriginalWidth = l.width;
  params.Height = params.OriginalHeight = l.height;
  if (version == ioBMP_BMOS2V1) {
    params.UpdateDpi(0, 0);
  } else {
    UpdateDpiFromPpm(params, h.ppmX, h.ppmY);
  }

  if (l.bits <= 8) {
    int32_t count = 1 << l.bits;
    if (version != ioBMP_BMOS2V1 && h.colorsUsed != 0 && h.colorsUsed <= 256) count = int32_t(h.colorsUsed);
    out.palette = ReadPalette(stream, count, version == ioBMP_BMOS2V1 ? 3 : 4);
    params.InitColorMap(count, out.palette.data());
  }
  l.palette = out.palette.data();
  l.paletteCount = int32_t(out.palette.size());

  // Bit-field masks: a header of 52 bytes or more carries them itself (red, green, blue at 40, alpha at 52
  // from 56 bytes on), whatever its version; a shorter one is followed by three. The OS/2 2.x header has
  // other fields there.
  const bool masksInside = headerSize >= 52 && version != ioBMP_BMOS2V2;
  if (h.compression == 3 && masksInside) {
    std::copy(h.masks, h.masks + 3, l.masks);
    l.masks[3] = headerSize >= 56 ? h.masks[3] : 0;
    l.noAlphaMask = headerSize < 56;
  } else if (h.compression == 3 && (version == ioBMP_BM3 || version == ioBMP_BM) &&
             (l.bits == 16 || l.bits == 32)) {
    uint8_t m[12];
    ReadFill(stream, m, 12);
    l.masks[0] = LoadLE32(m), l.masks[1] = LoadLE32(m + 4), l.masks[2] = LoadLE32(m + 8), l.masks[3] = 0;
    l.noAlphaMask = true;
  } else if (l.bits == 16) {
    l.masks[0] = 0x7C00, l.masks[1] = 0x3E0, l.masks[2] = 0x1F;
  } else if (l.bits == 32) {
    l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF, l.masks[3] = 0xFF000000;
  }
  if (l.bits > 32) return SetAborting(progress, "the BMP has more than 32 bits per pixel"), false;
  return true;
}

}  // namespace

void ReadBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TBMPReadOptions& Options) {
  int64_t BlockSize = Options.BlockSize;
  const int64_t start = Stream.Position();
  const int64_t streamSize = Stream.Size();

  // File header.
  uint32_t fileSize = 0, pixelOffset = 0;
  if (Options.NoFileHeader || IOParams.IsResource) {
    fileSize = uint32_t(std::clamp<int64_t>(streamSize - start, 0, UINT32_MAX));
  } else {
    uint8_t fh[14];
    if (Stream.Read(fh, 14) != 14 || LoadLE16(fh) != kBmpSignature)
      return SetAborting(Progress, "not a BMP file (no \"BM\" signature)");
    fileSize = LoadLE32(fh + 2);
    pixelOffset = LoadLE32(fh + 10);
  }
  if (BlockSize <= 0 && fileSize != 0) BlockSize = fileSize;

  Header hdr;
  if (!ReadHeader(Stream, streamSize, IOParams, hdr, Progress)) return;
  Layout& l = hdr.layout;
  IOParams.SetImageCount(1);
  if (l.compression == 0 || l.compression == 3) IOParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  if (l.compression == 1 || l.compression == 2) IOParams.BMP_Compression = ioBMP_RLE;

  if (pixelOffset != 0) {
    // Some writers give the end of the info header as the pixel offset although a palette follows it;
    // the rows are after the palette then (as other readers take them), not in it. An offset inside the
    // palette is taken as it is: it ends a palette shorter than the depth's.
    const int64_t declared = start + pixelOffset;
    const int64_t headerEnd = start + 14 + int64_t(hdr.info.size);
    if (l.bits <= 8 && declared == headerEnd && Stream.Position() > headerEnd)
      IOParams.AddLoadWarning("the pixel data offset points into the palette: the rows are read after it");
    else
      Stream.SetPosition(declared);
  }
  const int64_t pos = Stream.Position();
  const int64_t available = std::max<int64_t>(streamSize - pos, 0);
  int64_t compLen = BlockSize > 0 ? start + BlockSize - pos : int64_t(hdr.info.imageSize);
  compLen = std::clamp<int64_t>(compLen, 0, available);

  SetSampleLayout(IOParams, l.bits);
  if (Options.ParamsOnly || !Bitmap) return;
  if (l.width == 0 || l.height == 0)
    return SetAborting(Progress, "the image has no pixels (width or height 0)");

  l.rowLen = StoredRowLen(l.width, std::max(l.bits, 1));
  if (l.rowLen < 0) return SetAborting(Progress, "the BMP rows are too long");

  const TIEPixelFormat format = ChooseFormat(l, IOParams.NativePixelFormat);
  const Kind kind = Classify(l, format);
  if (kind == Kind::kNone)
    return SetAborting(Progress, "this BMP's bit depth and compression are not supported");
  // What the data can fill: raw rows byte for byte; run-length data at most 255 pixels per two bytes.
  const bool rle = kind == Kind::kRle;
  const int64_t needed = rle ? SaturatingMul(l.width, l.height) : SaturatingMul(l.rowLen, l.height);
  const int64_t producible = rle ? SaturatingMul(compLen, 128) : available;
  if (producible == 0) return SetAborting(Progress, "the file holds no pixel data");
  if (!FitsPixelLimit(Progress, l.width, l.height))
    return SetAborting(Progress, "the image is larger than the pixel limit");
  if (!ClaimIsBacked(needed, producible, ImageBytes(l, format)))
    return SetAborting(Progress, kUnbackedClaimReason);

  if (!Bitmap->Allocate(l.width, l.height, format, -1, 255))
    return SetAborting(Progress, "not enough memory for the image");
  Progress.per1 = 100.0 / l.height;
  if (format == ie8p) {
    for (int32_t i = 0; i < l.paletteCount && i < 256; ++i) Bitmap->SetPalette(i, hdr.palette[size_t(i)]);
    Bitmap->SetPaletteUsed(l.bits == 4 ? 16 : 256);
  }

  switch (kind) {
    case Kind::kVerbatim:
      return DecodeVerbatim(Stream, *Bitmap, l, Progress);
    case Kind::kBits1Inverted:
      return DecodeBits1Inverted(Stream, *Bitmap, l, Progress);
    case Kind::kBits1Colour:
      return DecodeBits1Colour(Stream, *Bitmap, l, Progress);
    case Kind::kPaletted:
      return DecodePaletted(Stream, *Bitmap, l, Progress);
    case Kind::kRle:
      return DecodeRleImage(Stream, *Bitmap, l, compLen, Progress);
    case Kind::kGray16:
      return DecodeGray16(Stream, *Bitmap, l, Progress);
    case Kind::kFields16:
      return DecodeFields<2>(Stream, *Bitmap, l, Progress, AlphaMask, Options.IgnoreAlpha);
    case Kind::kFields32:
      return DecodeFields<4>(Stream, *Bitmap, l, Progress, AlphaMask, Options.IgnoreAlpha);
    case Kind::kNone:
      break;
  }
}

}  // namespace lightbox
