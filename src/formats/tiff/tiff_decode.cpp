#include "formats/tiff/tiff_decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_jpeg.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "streams/endian.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// Wider pixels than this are not decoded: it keeps a corrupt sample count from sizing huge row buffers.
constexpr int64_t kMaxBitsPerPixel = 256;
constexpr int kMaxPlanes = 10;

inline void Store16(uint8_t* p, uint16_t v, bool bigEndian) {
  if (bigEndian) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}
inline float LoadFloat(const uint8_t* p, bool swap) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if (swap) u = __builtin_bswap32(u);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint8_t ClampByte(double v) {
  return !(v > 0) ? 0 : v >= 255 ? 255 : uint8_t(v);
}

bool HasPredictor(int32_t compression) {
  return compression == 5 || compression == 8 || compression == 32946;
}

// Red, green, blue to blue, green, red: what the default converter does without colour management, five
// pixels per shuffle where the processor has one.
void SwapRGBScalar(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w) {
  for (int32_t x = 0; x < w; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}
#if defined(__x86_64__)
__attribute__((target("ssse3"))) void SwapRGBShuffle(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                     int32_t w) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int32_t x = 0;
  // Each step stores 16 bytes; the last one belongs to the next pixel and is rewritten by the next step.
  for (; x + 6 <= w; x += 5, s += 15, d += 15)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order));
  SwapRGBScalar(s, d, w - x);
}
#endif
using SwapFn = void (*)(const uint8_t*, uint8_t*, int32_t);
SwapFn PickSwapRGB() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) return SwapRGBShuffle;
#endif
  return SwapRGBScalar;
}
const SwapFn kSwapRGB = PickSwapRGB();

// The row conversions, one per supported sample layout. Generic covers every other integer or float layout
// of grey, RGB, palette and CMYK samples, sample by sample.
enum class RowKind {
  None,
  RGB8,
  RGB8Extra,
  RGB16,
  RGBA16,
  RGBF32,
  RGB555,
  Pal1,
  PalAlpha8,
  Pal,
  Gray8,
  GrayAlpha8,
  Gray16,
  Gray12,
  GrayF32,
  Bilevel,
  CMYK8,
  CMYK16,
  Lab8,
  YCbCr8,
  Generic
};

// Colour samples per pixel of a photometric interpretation the generic conversion reads; 0 for others.
int ColourSamples(int pi) {
  switch (pi) {
    case 0:
    case 1:
    case 3:
      return 1;
    case 2:
      return 3;
    case 5:
      return 4;
    default:
      return 0;
  }
}

// Integer samples of 1 to 32 and 64 bits; floats of 16, 24, 32 and 64 bits.
bool GenericSamples(const TTIFFReaderContext& c) {
  const int bps = c.BitsPerSample;
  if (c.SampleFormat == 3) return bps == 16 || bps == 24 || bps == 32 || bps == 64;
  return (bps >= 1 && bps <= 32) || bps == 64;
}

bool GenericLayout(const TTIFFReaderContext& c) {
  const int pi = c.PhotometricInterpretation, colour = ColourSamples(pi);
  if (colour == 0 || c.SamplesPerPixel < colour || !GenericSamples(c)) return false;
  // Palette indices are whole numbers of at most 16 bits, into a colour map the file gives.
  if (pi == 3) return c.SampleFormat != 3 && c.BitsPerSample <= 16 && !c.ColorMap.empty();
  return true;
}

bool IsYCbCr(const TTIFFReaderContext& c) {
  auto factor = [](int f) { return f == 1 || f == 2 || f == 4; };
  return c.PhotometricInterpretation == 6 && c.SamplesPerPixel == 3 && c.BitsPerSample == 8 &&
         factor(c.YCbCrSubSampling[0]) && factor(c.YCbCrSubSampling[1]);
}

RowKind ClassifyRow(const TTIFFReaderContext& c, TIEPixelFormat fmt, bool planar) {
  const int pi = c.PhotometricInterpretation, spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  if (spp < 1 || bps < 1 || int64_t(spp) * bps > kMaxBitsPerPixel) return RowKind::None;
  // 16-bit kinds read integers; 16-bit floats go the generic way.
  const bool int16 = bps == 16 && c.SampleFormat != 3;
  RowKind k = RowKind::None;
  if ((pi == 2 || pi == 3) && (spp == 3 || spp == 4) && bps == 8)
    k = RowKind::RGB8;
  else if (pi == 2 && spp >= 5 && c.ExtraSamplesCount >= 1 && bps == 8)
    k = RowKind::RGB8Extra;
  else if (pi == 2 && spp == 3 && int16)
    k = RowKind::RGB16;
  else if (pi == 2 && c.SampleFormat == 3 && spp == 3 && bps == 32)
    k = RowKind::RGBF32;
  else if (pi == 2 && spp == 4 && int16)
    k = RowKind::RGBA16;
  else if (pi == 2 && spp == 1 && int16)
    k = RowKind::RGB555;
  else if (pi == 3 && spp == 1 && bps == 1)
    k = RowKind::Pal1;
  else if (pi == 3 && spp == 2 && bps == 8)
    k = RowKind::PalAlpha8;
  else if (pi == 3 && bps >= 2 && bps <= 8)
    k = RowKind::Pal;  // one byte per sample once unpacked
  else if ((pi == 0 || pi == 1) && spp == 1 && (bps == 8 || bps == 4 || bps == 2 || bps == 7))
    k = RowKind::Gray8;
  else if ((pi == 0 || pi == 1) && spp >= 2 && bps == 8)
    k = RowKind::GrayAlpha8;
  else if ((pi == 0 || pi == 1) && int16)
    k = RowKind::Gray16;
  else if (pi == 1 && spp == 1 && bps == 12)
    k = RowKind::Gray12;
  else if (pi == 1 && c.SampleFormat == 3 && spp == 1 && bps == 32 && fmt == ie32f)
    k = RowKind::GrayF32;
  else if ((pi == 0 || pi == 1) && spp == 1 && bps == 1)
    k = RowKind::Bilevel;
  else if (pi == 5 && spp >= 4 && bps == 8)
    k = RowKind::CMYK8;
  else if (pi == 5 && spp == 4 && int16)
    k = RowKind::CMYK16;
  else if (pi == 8 && spp == 3 && bps == 8)
    k = RowKind::Lab8;
  else if (IsYCbCr(c) && !planar)
    k = RowKind::YCbCr8;
  if (planar) {
    // The layouts whose whole-byte samples are gathered from the planes; the others are read sample by
    // sample.
    bool ok = (k == RowKind::Pal && spp == 1 && bps == 8) || (k == RowKind::RGB8 && pi == 2 && spp == 3) ||
              k == RowKind::RGB16 || k == RowKind::RGBA16 || k == RowKind::CMYK8 || k == RowKind::CMYK16 ||
              k == RowKind::GrayAlpha8;
    if (!ok) k = RowKind::None;
  }
  if (k == RowKind::None && GenericLayout(c)) k = RowKind::Generic;
  return k;
}

// Sample i of a row of packed samples, as stored. Machine-word samples (16, 32, 64 bits, and 24-bit
// floats) are in the given byte order; other widths form one bit stream, most significant bit first,
// whatever the file's byte order.
uint64_t RawSample(const uint8_t* row, size_t i, int bps, bool le, bool wordOrder) {
  if (bps == 8) return row[i];
  if (wordOrder) {
    const size_t n = size_t(bps / 8);
    const uint8_t* p = row + i * n;
    uint64_t v = 0;
    if (le)
      for (size_t k = n; k-- > 0;) v = v << 8 | p[k];
    else
      for (size_t k = 0; k < n; ++k) v = v << 8 | p[k];
    return v;
  }
  uint64_t bit = uint64_t(i) * uint64_t(bps), v = 0;
  for (int left = bps; left > 0;) {
    const unsigned b = row[bit >> 3], off = unsigned(bit & 7);
    const int take = std::min(left, int(8 - off));
    v = v << take | ((b >> (8 - off - unsigned(take))) & ((1u << take) - 1));
    left -= take;
    bit += uint64_t(take);
  }
  return v;
}

// A float sample of 16 (half), 24 (1 sign, 7 exponent, 16 mantissa bits), 32 or 64 bits.
double FloatSample(uint64_t raw, int bps) {
  auto small = [](uint64_t v, int expBits, int manBits) {
    const uint64_t man = v & ((uint64_t(1) << manBits) - 1);
    const int e = int((v >> manBits) & ((1u << expBits) - 1)), bias = (1 << (expBits - 1)) - 1;
    const bool neg = (v >> (manBits + expBits)) & 1;
    double f;
    if (e == (1 << expBits) - 1)
      f = man ? std::nan("") : HUGE_VAL;
    else if (e == 0)
      f = std::ldexp(double(man), 1 - bias - manBits);
    else
      f = std::ldexp(double(man | (uint64_t(1) << manBits)), e - bias - manBits);
    return neg ? -f : f;
  };
  switch (bps) {
    case 16:
      return small(raw, 5, 10);
    case 24:
      return small(raw, 7, 16);
    case 32: {
      const uint32_t u = uint32_t(raw);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    default: {
      double d;
      std::memcpy(&d, &raw, 8);
      return d;
    }
  }
}

// Reads the samples of one row into 16-bit values: integers scaled to the full range (signed ones moved up
// by half of it), floats clamped to 0..1. Palette indices (rawFirst, sample 0 of each pixel) stay as they
// are.
struct SampleReader {
  int bps = 8, format = 1, spp = 1;
  bool le = true, rawFirst = false;

  bool WordOrder() const { return bps == 16 || bps == 32 || bps == 64 || (bps == 24 && format == 3); }
  uint16_t Norm(uint64_t raw) const {
    if (format == 3) {
      const double f = FloatSample(raw, bps);
      return !(f > 0) ? 0 : f >= 1 ? 65535 : uint16_t(f * 65535.0 + 0.5);
    }
    if (format == 2) raw ^= uint64_t(1) << (bps - 1);
    if (bps == 16) return uint16_t(raw);
    if (bps > 16) return uint16_t(raw >> (bps - 16));
    const uint64_t max = (uint64_t(1) << bps) - 1;
    return uint16_t((raw * 65535 + max / 2) / max);
  }
  // count pixels of one plane (plane >= 0, stored one sample per pixel) or of all samples (plane < 0) into
  // out, spp values per pixel.
  void Read(const uint8_t* row, size_t count, int plane, uint16_t* out) const {
    const size_t per = plane >= 0 ? 1 : size_t(spp);
    for (size_t i = 0; i < count; ++i)
      for (size_t j = 0; j < per; ++j) {
        const size_t sample = plane >= 0 ? size_t(plane) : j;
        const uint64_t raw = RawSample(row, i * per + j, bps, le, WordOrder());
        out[i * size_t(spp) + sample] = rawFirst && sample == 0 ? uint16_t(raw) : Norm(raw);
      }
  }
};

inline uint8_t To8(uint16_t v) {
  return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
}

// Working buffers of one strip or tile decode. Units decoded at the same time each need their own.
struct UnitScratch {
  TIFFBlockState block;
  std::vector<TIFFBlockState> planes;
  std::vector<std::vector<uint8_t>> data;  // the unit's bytes, one buffer per plane
  std::vector<uint8_t> tmp, pixels;
  std::vector<uint16_t> samples;
  uint8_t* Tmp(size_t n) {
    if (tmp.size() < n) tmp.resize(n);
    return tmp.data();
  }
};

// Converts the rows of strips and tiles into the bitmap. Everything it holds is fixed when it is made, so
// units may be decoded in any order, each with its own scratch.
class Decoder {
 public:
  Decoder(TTIFFReaderContext& ctx, TIEBitmap& bmp, TProgressRec& pr, bool planar)
      : c_(ctx), bmp_(bmp), pr_(pr), planar_(planar) {
    fmt_ = bmp.PixelFormat();
    kind_ = ClassifyRow(ctx, fmt_, planar);
    mask_ = (!ctx.IgnoreAlpha && ctx.AlphaMask && *ctx.AlphaMask) ? ctx.AlphaMask->get() : nullptr;
    be_ = !ctx.LittleEndian;
    ccf_ = IEGlobalSettings().ConvertColorFunction ? IEGlobalSettings().ConvertColorFunction
                                                   : DefaultConvertColor;
    params_ = ctx.RefParams;
    plainDefault_ = ccf_ == DefaultConvertColor && !IEGlobalSettings().EnableCMS;
    // Colour map lookup over all 256 byte values; entries the file does not give are black.
    for (size_t i = 0; i < 256 && i < ctx.ColorMap.size(); ++i) pal_[i] = ctx.ColorMap[i];
    const bool inv = (c_.PhotometricInterpretation == 0 && (c_.Compression == 1 || c_.Compression >= 5)) ||
                     (c_.PhotometricInterpretation == 1 && (c_.Compression == 3 || c_.Compression == 4));
    invertBits_ = inv;
    grayShift_ = c_.Software.rfind("Look@Molli v1.1", 0) == 0 ? 4 : 8;
    reader_.bps = c_.BitsPerSample;
    reader_.format = c_.SampleFormat;
    reader_.spp = c_.SamplesPerPixel;
    // The floating-point predictor leaves samples in little-endian order.
    reader_.le =
        c_.LittleEndian || (c_.Predictor == 3 && c_.SampleFormat == 3 && HasPredictor(c_.Compression));
    reader_.rawFirst = c_.PhotometricInterpretation == 3;
    const int colour = ColourSamples(c_.PhotometricInterpretation);
    if (mask_ && colour > 0 && c_.SamplesPerPixel > colour) alphaAt_ = colour;
  }

  RowKind Kind() const { return kind_; }
  bool Planar() const { return planar_; }

  // Decodes one chunky strip or tile of rows x cols pixels at (x0, y0). rowsDone: image rows written from
  // y0 on. False when the load is to stop.
  bool DecodeBlock(int32_t y0, int32_t rows, int32_t cols, std::span<const uint8_t> data, int32_t x0,
                   UnitScratch& sc, int32_t& rowsDone) const {
    rowsDone = 0;
    if (kind_ == RowKind::None || rows < 1 || cols < 1) return true;
    const int32_t weff = std::min<int64_t>(cols, int64_t(c_.ImageWidth) - x0);
    if (weff <= 0 || y0 >= c_.ImageHeight) return true;
    TIFFBlockState& st = sc.block;
    st.Reset(data);
    st.unpack = kind_ != RowKind::Generic;
    // Subsampled YCbCr rows are rows of sample blocks, each covering several image rows.
    const int32_t vert = kind_ == RowKind::YCbCr8 ? c_.YCbCrSubSampling[1] : 1;
    const int32_t units = int32_t((int64_t(rows) + vert - 1) / vert);
    const size_t rowSize = TIFFRowBytes(c_, cols, false);
    for (int32_t r = 0; r < units; ++r) {
      const int32_t y = y0 + r * vert;
      if (y >= c_.ImageHeight || st.exhausted || IsAborting(pr_)) break;
      const uint8_t* row = nullptr;
      size_t rowLen = 0;
      if (!DecompressTIFFRow(r, st, row, rowLen, rowSize, cols, units, c_, false)) {
        SetAborting(pr_, "the compressed data is corrupt");
        return false;
      }
      if (!row) break;  // past the end of the data
      if (c_.Predictor > 1 && HasPredictor(c_.Compression))
        UndoTIFFPredictor(c_, const_cast<uint8_t*>(row), cols, false);
      if (kind_ == RowKind::YCbCr8) {
        const int32_t n = std::min<int32_t>(vert, std::min(y0 + rows, c_.ImageHeight) - y);
        if (!ConvertYCbCr(row, rowLen, y, n, x0, weff, sc)) return false;
        rowsDone = y + n - y0;
        continue;
      }
      if (kind_ == RowKind::Generic) {
        if (!RowHolds(rowLen, (size_t(weff) * size_t(c_.SamplesPerPixel) * size_t(c_.BitsPerSample) + 7) / 8))
          return false;
        sc.samples.resize(size_t(weff) * size_t(c_.SamplesPerPixel));
        reader_.Read(row, size_t(weff), -1, sc.samples.data());
        ConvertGeneric(sc.samples.data(), y, x0, weff, sc);
      } else if (!ConvertRow(row, rowLen, y, x0, weff, sc)) {
        return false;
      }
      rowsDone = y + 1 - y0;
    }
    return !IsAborting(pr_);
  }

  // The planar counterpart: one buffer per plane (at most kMaxPlanes; the samples of planes not held stay
  // 0).
  bool DecodePlanarBlock(int32_t y0, int32_t rows, int32_t cols,
                         const std::vector<std::span<const uint8_t>>& planes, int32_t x0, UnitScratch& sc,
                         int32_t& rowsDone) const {
    rowsDone = 0;
    if (kind_ == RowKind::None || rows < 1 || cols < 1) return true;
    const int32_t weff = std::min<int64_t>(cols, int64_t(c_.ImageWidth) - x0);
    if (weff <= 0 || y0 >= c_.ImageHeight) return true;
    const int spp = c_.SamplesPerPixel, bytes = std::max(1, c_.BitsPerSample / 8);
    const bool generic = kind_ == RowKind::Generic;
    const size_t nplanes = std::min<size_t>(planes.size(), size_t(spp));
    sc.planes.resize(nplanes);
    for (size_t j = 0; j < nplanes; ++j) {
      sc.planes[j].Reset(planes[j]);
      sc.planes[j].unpack = !generic;
    }
    const size_t rowSize = TIFFRowBytes(c_, cols, true);
    if (generic)
      sc.samples.assign(size_t(weff) * size_t(spp), 0);
    else
      sc.pixels.assign(size_t(cols) * size_t(spp) * size_t(bytes), 0);
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t y = y0 + r;
      if (y >= c_.ImageHeight || IsAborting(pr_)) break;
      bool any = false;
      for (size_t j = 0; j < nplanes; ++j) {
        if (sc.planes[j].exhausted) continue;
        const uint8_t* row = nullptr;
        size_t rowLen = 0;
        if (!DecompressTIFFRow(r, sc.planes[j], row, rowLen, rowSize, cols, rows, c_, true)) {
          SetAborting(pr_, "the compressed data is corrupt");
          return false;
        }
        if (!row) continue;
        any = true;
        if (c_.Predictor > 1 && HasPredictor(c_.Compression))
          UndoTIFFPredictor(c_, const_cast<uint8_t*>(row), cols, true);
        if (generic) {
          if (!RowHolds(rowLen, (size_t(weff) * size_t(c_.BitsPerSample) + 7) / 8)) return false;
          reader_.Read(row, size_t(weff), int(j), sc.samples.data());
          continue;
        }
        if (!RowHolds(rowLen, size_t(cols) * size_t(bytes))) return false;
        uint8_t* d = sc.pixels.data() + j * size_t(bytes);
        const size_t stride = size_t(spp) * size_t(bytes);
        if (bytes == 1) {
          for (int32_t i = 0; i < cols; ++i) d[size_t(i) * stride] = row[i];
        } else {
          for (int32_t i = 0; i < cols; ++i)
            std::memcpy(d + size_t(i) * stride, row + size_t(i) * size_t(bytes), size_t(bytes));
        }
      }
      if (!any) break;
      if (generic)
        ConvertGeneric(sc.samples.data(), y, x0, weff, sc);
      else if (!ConvertRow(sc.pixels.data(), sc.pixels.size(), y, x0, weff, sc))
        return false;
      rowsDone = y + 1 - y0;
    }
    return !IsAborting(pr_);
  }

 private:
  void Convert(const void* src, TIECMSColorSpace cs, uint8_t* dst, int32_t w) const {
    // The default converter without colour management only reorders RGB: do it here, faster.
    if (cs == iecmsRGB && plainDefault_)
      kSwapRGB(static_cast<const uint8_t*>(src), dst, w);
    else
      ccf_(const_cast<void*>(src), cs, dst, iecmsBGR, w, params_);
  }

  // One row of sample blocks of subsampled YCbCr: each block holds h x v lumas, then Cb and Cr, for h x v
  // pixels over n image rows from y. Chroma is repeated over its block.
  bool ConvertYCbCr(const uint8_t* s, size_t len, int32_t y, int32_t n, int32_t x0, int32_t w,
                    UnitScratch& sc) const {
    const int32_t h = c_.YCbCrSubSampling[0], v = c_.YCbCrSubSampling[1], block = h * v + 2;
    const size_t blocks = size_t((w + h - 1) / h);
    if (!RowHolds(len, blocks * size_t(block))) return false;
    uint8_t* t = sc.Tmp(size_t(w) * 3);
    for (int32_t k = 0; k < n; ++k) {
      for (int32_t i = 0; i < w; ++i) {
        const uint8_t* b = s + size_t(i / h) * size_t(block);
        t[3 * i] = b[k * h + i % h], t[3 * i + 1] = b[h * v], t[3 * i + 2] = b[h * v + 1];
      }
      if (fmt_ == ie24RGB) Convert(t, iecmsYCBCR, bmp_.Scanline(y + k) + size_t(x0) * 3, w);
    }
    return true;
  }

  // Rows read sample by sample, as 16-bit values (palette indices as they are).
  void ConvertGeneric(const uint16_t* v, int32_t y, int32_t x0, int32_t w, UnitScratch& sc) const {
    uint8_t* line = bmp_.Scanline(y);
    uint8_t* m = alphaAt_ > 0 ? mask_->Scanline(y) + x0 : nullptr;
    const size_t spp = size_t(c_.SamplesPerPixel);
    const int pi = c_.PhotometricInterpretation;
    uint8_t* d24 = line + size_t(x0) * 3;
    for (int32_t i = 0; i < w; ++i) {
      const uint16_t* p = v + size_t(i) * spp;
      if (m) m[i] = To8(p[alphaAt_]);
      switch (pi) {
        case 0:
        case 1: {
          const uint16_t g = pi == 0 ? uint16_t(65535 - p[0]) : p[0];
          if (fmt_ == ie16g)
            reinterpret_cast<uint16_t*>(line)[x0 + i] = g;
          else if (fmt_ == ie8g)
            line[x0 + i] = To8(g);
          else if (fmt_ == ie32f)
            reinterpret_cast<float*>(line)[x0 + i] = float(g) / 65535.f;
          else
            d24[3 * i] = d24[3 * i + 1] = d24[3 * i + 2] = To8(g);
          break;
        }
        case 2:
          if (fmt_ == ie48RGB) {
            uint16_t* d = reinterpret_cast<uint16_t*>(line) + size_t(x0 + i) * 3;
            d[0] = p[0], d[1] = p[1], d[2] = p[2];
          } else {
            d24[3 * i] = To8(p[2]), d24[3 * i + 1] = To8(p[1]), d24[3 * i + 2] = To8(p[0]);
          }
          break;
        case 3: {
          const TRGB e = p[0] < c_.ColorMap.size() ? c_.ColorMap[p[0]] : TRGB{};
          if (fmt_ == ie8p)
            line[x0 + i] = uint8_t(p[0]);
          else
            std::memcpy(d24 + 3 * i, &e, 3);
          break;
        }
        case 5: {
          // Ink stored inverted, as the CMYK conversion and ieCMYK want it.
          uint8_t* d = fmt_ == ieCMYK ? line + size_t(x0 + i) * 4 : sc.Tmp(size_t(w) * 4) + size_t(i) * 4;
          for (int k = 0; k < 4; ++k) d[k] = uint8_t(255 - To8(p[k]));
          break;
        }
        default:
          break;
      }
    }
    if (pi == 5 && fmt_ == ie24RGB) Convert(sc.tmp.data(), iecmsCMYK, d24, w);
  }

  // The one check between every decompressor and every conversion: a row shorter than what its
  // conversion reads fails the load instead of being read past its end.
  bool RowHolds(size_t len, size_t need) const {
    if (len >= need) return true;
    SetAborting(pr_, "the image data does not fit its sample layout");
    return false;
  }

  // Bytes the conversion of the row kind reads for w pixels.
  size_t BytesRead(int32_t w) const {
    const size_t n = size_t(w), spp = size_t(c_.SamplesPerPixel);
    switch (kind_) {
      case RowKind::None:
        return 0;
      case RowKind::Pal1:
      case RowKind::Bilevel:
        return (n + 7) / 8;
      case RowKind::Gray8:
        return n;
      case RowKind::RGB555:
        return 2 * n;
      case RowKind::PalAlpha8:
        return 2 * n;
      case RowKind::Lab8:
        return 3 * n;
      case RowKind::GrayF32:
        return 4 * n;
      case RowKind::RGB16:
        return 6 * n;
      case RowKind::RGBA16:
      case RowKind::CMYK16:
        return 8 * n;
      case RowKind::RGBF32:
        return 12 * n;
      case RowKind::Gray16:
        return 2 * spp * n;
      case RowKind::Gray12:
        return (3 * n + 1) / 2;
      case RowKind::YCbCr8:
      case RowKind::Generic:
        return 0;  // checked by their own conversions
      case RowKind::RGB8:
      case RowKind::RGB8Extra:
      case RowKind::Pal:
      case RowKind::GrayAlpha8:
      case RowKind::CMYK8:
        return spp * n;
    }
    return SIZE_MAX;
  }

  bool ConvertRow(const uint8_t* s, size_t len, int32_t y, int32_t x0, int32_t w, UnitScratch& sc) const {
    if (!RowHolds(len, BytesRead(w))) return false;
    uint8_t* line = bmp_.Scanline(y);
    uint8_t* m = mask_ ? mask_->Scanline(y) + x0 : nullptr;
    const int spp = c_.SamplesPerPixel;
    const bool to24 = fmt_ == ie24RGB;
    uint8_t* d24 = line + size_t(x0) * 3;
    switch (kind_) {
      case RowKind::None:
        return true;
      case RowKind::RGB8:
        if (spp == 4 && c_.ExtraSamples >= 1 && m) {
          for (int32_t i = 0; i < w; ++i, s += 4, d24 += 3) {
            d24[0] = s[2], d24[1] = s[1], d24[2] = s[0];
            m[i] = s[3];
          }
        } else if (spp == 3) {
          Convert(s, iecmsRGB, d24, w);
        } else {
          for (int32_t i = 0; i < w; ++i, s += 4, d24 += 3) d24[0] = s[2], d24[1] = s[1], d24[2] = s[0];
        }
        return true;
      case RowKind::RGB8Extra: {
        const int extras = std::min({c_.ExtraSamplesCount, spp - 3, 10});
        bool useMask = false;
        for (int k = 0; k < extras; ++k) useMask |= c_.ExtraSamplesVal[k] == 1 || c_.ExtraSamplesVal[k] == 2;
        useMask = useMask && m;
        for (int32_t i = 0; i < w; ++i, s += spp, d24 += 3) {
          int r = s[0], g = s[1], b = s[2];
          if (useMask) {
            for (int k = 0; k < extras; ++k) {
              const int a = s[3 + k], type = c_.ExtraSamplesVal[k];
              if (type == 1) {
                m[i] = uint8_t(a);
                // Associated alpha: undo the premultiplication.
                const int div = std::max(a, 1);
                r = std::min(255, r * 255 / div), g = std::min(255, g * 255 / div),
                b = std::min(255, b * 255 / div);
              } else if (type == 2) {
                m[i] = uint8_t(a);
              }
            }
          }
          d24[0] = uint8_t(b), d24[1] = uint8_t(g), d24[2] = uint8_t(r);
        }
        return true;
      }
      case RowKind::RGB16:
      case RowKind::RGBA16: {
        const uint8_t* src = s;
        if (kind_ == RowKind::RGBA16) {
          uint8_t* t = sc.Tmp(size_t(w) * 6);
          for (int32_t i = 0; i < w; ++i) std::memcpy(t + size_t(i) * 6, s + size_t(i) * 8, 6);
          // The fourth sample is the alpha the mask was made for.
          if (m)
            for (int32_t i = 0; i < w; ++i) m[i] = uint8_t(Load16(s + size_t(i) * 8 + 6, !be_) >> 8);
          src = t;
        }
        if (fmt_ == ie48RGB) {
          uint8_t* d = line + size_t(x0) * 6;
          for (int32_t i = 0; i < w * 3; ++i) {
            uint16_t v = Load16(src + size_t(i) * 2, !be_);
            std::memcpy(d + size_t(i) * 2, &v, 2);
          }
        } else if (to24) {
          Convert(src, be_ ? iecmsRGB48_SE : iecmsRGB48, d24, w);
        }
        return true;
      }
      case RowKind::RGBF32: {
        constexpr double kGamma = 0.4547069271758437;
        const bool swap = be_ && c_.Predictor != 3;
        if (fmt_ == ie48RGB) {
          uint16_t* d = reinterpret_cast<uint16_t*>(line) + size_t(x0) * 3;
          for (int32_t i = 0; i < w * 3; ++i) {
            double v = std::pow(std::max(0.0, double(LoadFloat(s + size_t(i) * 4, swap))), kGamma) * 65535.0;
            d[i] = v >= 65535 ? 65535 : v > 0 ? uint16_t(v) : 0;
          }
        } else if (to24) {
          for (int32_t i = 0; i < w; ++i, d24 += 3) {
            for (int ch = 0; ch < 3; ++ch) {
              double v = std::pow(
                  std::max(0.0, double(LoadFloat(s + (size_t(i) * 3 + size_t(ch)) * 4, swap))), kGamma);
              d24[2 - ch] = ClampByte(std::trunc(v * 255.0));
            }
          }
        }
        return true;
      }
      case RowKind::RGB555:
        for (int32_t i = 0; i < w; ++i, d24 += 3) {
          const uint16_t v = Load16(s + size_t(i) * 2, !be_);
          d24[2] = uint8_t(((v >> 10) & 31) << 3);
          d24[1] = uint8_t(((v >> 5) & 31) << 3);
          d24[0] = uint8_t((v & 31) << 3);
        }
        return true;
      case RowKind::Pal1:
        for (int32_t i = 0; i < w; ++i) {
          const uint8_t idx = (s[i >> 3] >> (7 - (i & 7))) & 1;
          if (fmt_ == ie8p)
            line[x0 + i] = idx;
          else
            std::memcpy(d24 + size_t(i) * 3, &pal_[idx], 3);
        }
        return true;
      case RowKind::PalAlpha8:
        for (int32_t i = 0; i < w; ++i, s += 2, d24 += 3) {
          std::memcpy(d24, &pal_[s[0]], 3);
          if (m) m[i] = s[1];
        }
        return true;
      case RowKind::Pal:
        if (fmt_ == ie8p) {
          for (int32_t i = 0; i < w; ++i) line[x0 + i] = s[size_t(i) * size_t(spp)];
        } else {
          for (int32_t i = 0; i < w; ++i, d24 += 3) std::memcpy(d24, &pal_[s[size_t(i) * size_t(spp)]], 3);
        }
        return true;
      case RowKind::Gray8: {
        const bool inv = c_.PhotometricInterpretation == 0;
        if (fmt_ == ie8g) {
          uint8_t* d = line + x0;
          if (inv)
            for (int32_t i = 0; i < w; ++i) d[i] = uint8_t(255 - s[i]);
          else
            std::memcpy(d, s, size_t(w));
        } else {
          for (int32_t i = 0; i < w; ++i, d24 += 3) {
            const uint8_t v = inv ? uint8_t(255 - s[i]) : s[i];
            d24[0] = d24[1] = d24[2] = v;
          }
        }
        return true;
      }
      case RowKind::GrayAlpha8: {
        if (m)
          for (int32_t i = 0; i < w; ++i) m[i] = s[size_t(i) * size_t(spp) + 1];
        if (c_.PhotometricInterpretation == 1) {
          uint8_t* t = sc.Tmp(size_t(w));
          for (int32_t i = 0; i < w; ++i) t[i] = s[size_t(i) * size_t(spp)];
          Convert(t, iecmsGray8, d24, w);
        } else {
          for (int32_t i = 0; i < w; ++i, d24 += 3)
            d24[0] = d24[1] = d24[2] = uint8_t(255 - s[size_t(i) * size_t(spp)]);
        }
        return true;
      }
      case RowKind::Gray16: {
        const bool pi1 = c_.PhotometricInterpretation == 1;
        const uint16_t add = (pi1 && c_.SampleFormat == 2) ? 0x8000 : 0;
        uint16_t* d16 = fmt_ == ie16g ? reinterpret_cast<uint16_t*>(line) + x0 : nullptr;
        for (int32_t i = 0; i < w; ++i) {
          uint16_t v = uint16_t(Load16(s + size_t(i) * size_t(spp) * 2, !be_) + add);
          if (!pi1) v = uint16_t(~v);
          if (d16) {
            d16[i] = v;
          } else {
            const uint8_t g = uint8_t(std::min(255, v >> grayShift_));
            d24[3 * i] = d24[3 * i + 1] = d24[3 * i + 2] = g;
          }
        }
        return true;
      }
      case RowKind::Gray12: {
        uint16_t* d16 = fmt_ == ie16g ? reinterpret_cast<uint16_t*>(line) + x0 : nullptr;
        for (int32_t i = 0; i < w; ++i) {
          const uint8_t* p = s + size_t(i / 2) * 3;
          const uint16_t v = (i & 1) ? uint16_t((p[1] & 15) << 8 | p[2]) : uint16_t(p[0] << 4 | p[1] >> 4);
          if (d16)
            d16[i] = uint16_t(v << 4);
          else
            d24[3 * i] = d24[3 * i + 1] = d24[3 * i + 2] = uint8_t(v >> 4);
        }
        return true;
      }
      case RowKind::GrayF32: {
        float* d = reinterpret_cast<float*>(line) + x0;
        const bool swap = be_ && c_.Predictor != 3;
        for (int32_t i = 0; i < w; ++i) d[i] = LoadFloat(s + size_t(i) * 4, swap);
        return true;
      }
      case RowKind::Bilevel: {
        uint8_t* d = line + x0 / 8;
        const size_t nbytes = (size_t(w) + 7) / 8;
        if ((x0 & 7) == 0) {
          if (invertBits_)
            for (size_t i = 0; i < nbytes; ++i) d[i] = uint8_t(~s[i]);
          else
            std::memcpy(d, s, nbytes);
        } else {
          for (int32_t i = 0; i < w; ++i) {
            bool bit = ((s[i >> 3] >> (7 - (i & 7))) & 1) != invertBits_;
            const int32_t x = x0 + i;
            if (bit)
              line[x >> 3] |= uint8_t(0x80 >> (x & 7));
            else
              line[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          }
        }
        return true;
      }
      case RowKind::CMYK8: {
        uint8_t* d = fmt_ == ieCMYK ? line + size_t(x0) * 4 : sc.Tmp(size_t(w) * 4);
        for (int32_t i = 0; i < w; ++i, s += spp, d += 4) {
          d[0] = uint8_t(255 - s[0]), d[1] = uint8_t(255 - s[1]), d[2] = uint8_t(255 - s[2]),
          d[3] = uint8_t(255 - s[3]);
          if (spp >= 5 && m && c_.ExtraSamples >= 1) m[i] = s[4];
        }
        if (to24) Convert(sc.tmp.data(), iecmsCMYK, d24, w);
        return true;
      }
      case RowKind::CMYK16: {
        uint8_t* d = fmt_ == ieCMYK ? line + size_t(x0) * 4 : sc.Tmp(size_t(w) * 4);
        for (int32_t i = 0; i < w * 4; ++i) d[i] = uint8_t(255 - (Load16(s + size_t(i) * 2, !be_) >> 8));
        if (to24) Convert(sc.tmp.data(), iecmsCMYK, d24, w);
        return true;
      }
      case RowKind::Lab8:
        if (to24) Convert(s, iecmsCIELab, d24, w);
        return true;
      case RowKind::YCbCr8:
      case RowKind::Generic:
        return true;  // converted by their own functions
    }
    return true;
  }

  TTIFFReaderContext& c_;
  TIEBitmap& bmp_;
  TProgressRec& pr_;
  TIEPixelFormat fmt_ = ieNull;
  RowKind kind_ = RowKind::None;
  TIEMask* mask_ = nullptr;
  bool be_ = false, invertBits_ = false, plainDefault_ = false;
  int grayShift_ = 8;
  TIEConvertColorFunction ccf_ = nullptr;
  TIOParams* params_ = nullptr;
  TRGB pal_[256]{};
  bool planar_ = false;
  SampleReader reader_;
  int alphaAt_ = 0;  // sample that goes into the mask in generic rows; 0 for none
};

// Reads up to count bytes at pos into buf (resized to what was read).
void ReadAt(TStream& s, int64_t pos, uint64_t count, std::vector<uint8_t>& buf) {
  const int64_t size = s.Size();
  buf.clear();
  if (pos < 0 || pos >= size) return;
  const uint64_t len = std::min<uint64_t>(count, uint64_t(size - pos));
  buf.resize(size_t(len));
  s.SetPosition(pos);
  buf.resize(size_t(s.Read(buf.data(), int64_t(len))));
}

int64_t ClampOffset(uint64_t v) {
  return int64_t(std::min<uint64_t>(v, uint64_t(INT64_MAX / 2)));
}

// Where the strips or tiles of an image lie, in the file and in the image. Unit i of plane j is entry
// i + j x count of the offset and byte-count tables.
struct TIFFUnits {
  const std::vector<uint64_t>* offsets = nullptr;
  const std::vector<uint64_t>* counts = nullptr;
  bool tiled = false, planar = false;
  int32_t unitW = 0, unitH = 0;
  size_t first = 0, count = 0;  // units per plane, and the first one decoded
  size_t planes = 1;            // planes held (at most kMaxPlanes)
  int64_t across = 1, down = 1;
  uint64_t fullUnit = 0;  // bytes of an uncompressed unit (one plane)

  static TIFFUnits Make(const TTIFFReaderContext& c, bool tiled) {
    TIFFUnits u;
    u.tiled = tiled;
    u.planar = c.PlanarConfiguration == 2;
    const size_t spp = size_t(std::max(1, c.SamplesPerPixel));
    u.planes = u.planar ? std::min<size_t>(spp, kMaxPlanes) : 1;
    if (tiled) {
      u.offsets = &c.TileOffsets, u.counts = &c.TileByteCounts;
      u.unitW = c.TileWidth, u.unitH = c.TileLength;
      u.across = (int64_t(c.ImageWidth) + u.unitW - 1) / u.unitW;
      u.down = (int64_t(c.ImageHeight) + u.unitH - 1) / u.unitH;
    } else {
      u.offsets = &c.StripOffsets, u.counts = &c.StripByteCounts;
      u.unitW = c.ImageWidth, u.unitH = std::max(1, c.RowsPerStrip);
      u.down = (int64_t(c.ImageHeight) + u.unitH - 1) / u.unitH;
    }
    const size_t perPlane = u.planar ? u.offsets->size() / spp : u.offsets->size();
    const int32_t getTile = c.RefParams ? c.RefParams->TIFF_GetTile : -1;
    if (tiled && getTile >= 0) {
      u.first = size_t(getTile);
      u.count = std::min<size_t>(perPlane, u.first + 1);
    } else {
      u.count = tiled ? perPlane : std::min<size_t>(perPlane, size_t(u.down));
    }
    // Subsampled YCbCr rows hold several image rows each.
    const int32_t vert = !u.planar && IsYCbCr(c) ? c.YCbCrSubSampling[1] : 1;
    u.fullUnit =
        uint64_t(TIFFRowBytes(c, u.unitW, u.planar)) * uint64_t((int64_t(u.unitH) + vert - 1) / vert);
    return u;
  }
  size_t PerPlane(const TTIFFReaderContext& c) const {
    return planar ? offsets->size() / size_t(std::max(1, c.SamplesPerPixel)) : offsets->size();
  }
  // Image position of unit i: strips go down; tiles go across, then down, from the first one decoded.
  void Place(size_t i, int32_t& x, int32_t& y) const {
    const int64_t k = int64_t(i - first);
    if (!tiled) {
      x = 0, y = int32_t(std::min<int64_t>(k * unitH, INT32_MAX));
      return;
    }
    x = int32_t((k % across) * unitW);
    y = int32_t(((k / across) % down) * unitH);
  }
  // Where plane j of unit i starts and how many bytes of it the stream holds; 0 for none.
  uint64_t Bytes(const TTIFFReaderContext& c, size_t i, size_t j, int64_t size, int64_t& pos) const {
    const size_t idx = i + j * PerPlane(c);
    pos = 0;
    if (idx >= offsets->size()) return 0;
    pos = c.StreamBase + ClampOffset((*offsets)[idx]);
    if (pos >= size) return 0;
    uint64_t n;
    if (idx < counts->size()) {
      n = (*counts)[idx];
      if (c.Compression == 1 && !tiled) n = std::max(n, fullUnit);
      if (n == 0) n = uint64_t(size - pos);  // runs to the end of the stream
    } else {
      // Planar strips need their byte counts; elsewhere a missing count runs to the end of the stream.
      if (planar && !tiled) return 0;
      n = uint64_t(size - pos);
    }
    return std::min<uint64_t>(n, uint64_t(size - pos));
  }
};

// The most rows of one unit that n bytes of compressed data can produce, from the scheme's largest output
// per input byte: a claim beyond it is a claim the file cannot back.
int64_t RowsReachable(const TTIFFReaderContext& c, uint64_t n, uint64_t rowBytes, int32_t unitRows) {
  if (n == 0 || rowBytes == 0) return 0;
  double reach;
  switch (c.Compression) {
    case 2:
    case 3:
    case 4:
      return std::min<int64_t>(
          unitRows, int64_t(std::min<uint64_t>(n, uint64_t(1) << 40) * 8));  // a row takes a bit at least
    case 1:
      reach = double(n);
      break;
    case 32773:
      reach = double(n) * 128;  // a 2-byte run gives 128 bytes
      break;
    case 8:
    case 32946:
      reach = double(n) * 1032;  // deflate's limit
      break;
    case 5:
      reach = double(n) * 1366;  // 12-bit codes for strings up to 4094 bytes long between clears
      break;
    default:
      return unitRows;  // JPEG and the others are judged by their own decoders
  }
  return std::min<int64_t>(unitRows, int64_t(std::min(reach / double(rowBytes), 1e15)));
}

// Pixels of the image the file's data can reach; 0 means there is nothing to decode.
int64_t PixelsReachable(const TTIFFReaderContext& c, const TIFFUnits& u) {
  const int64_t size = c.Stream->Size();
  const uint64_t rowBytes = TIFFRowBytes(c, u.unitW, u.planar);
  int64_t total = 0;
  for (size_t i = u.first; i < u.count; ++i) {
    int64_t rows = 0;
    for (size_t j = 0; j < u.planes; ++j) {
      int64_t pos;
      rows = std::max(rows, RowsReachable(c, u.Bytes(c, i, j, size, pos), rowBytes, u.unitH));
    }
    total += rows * u.unitW;
    if (total >= int64_t(c.ImageWidth) * c.ImageHeight) break;
  }
  return total;
}

// Reads every plane of unit i into sc.data.
void ReadTIFFUnit(const TTIFFReaderContext& c, const TIFFUnits& u, size_t i, UnitScratch& sc) {
  const int64_t size = c.Stream->Size();
  sc.data.resize(u.planes);
  for (size_t j = 0; j < u.planes; ++j) {
    int64_t pos;
    const uint64_t n = u.Bytes(c, i, j, size, pos);
    if (n == 0)
      sc.data[j].clear();
    else
      ReadAt(*c.Stream, pos, n, sc.data[j]);
  }
}

// Decodes unit i (strip or tile) from sc.data into its own rows of the bitmap. It shares nothing with other
// units but the decoder's fixed tables, so units may be decoded in any order, or at once with a scratch
// each. rowsDone: rows written from the unit's first row on.
bool DecodeTIFFUnit(const Decoder& dec, const TIFFUnits& u, size_t i, UnitScratch& sc, int32_t& rowsDone) {
  rowsDone = 0;
  int32_t x, y;
  u.Place(i, x, y);
  if (sc.data.empty() || sc.data[0].empty()) return true;
  if (!u.planar) return dec.DecodeBlock(y, u.unitH, u.unitW, sc.data[0], x, sc, rowsDone);
  std::vector<std::span<const uint8_t>> planes(sc.data.begin(), sc.data.end());
  return dec.DecodePlanarBlock(y, u.unitH, u.unitW, planes, x, sc, rowsDone);
}

// Below this many pixels an image decodes faster on one thread than the pool costs to start.
constexpr int64_t kParallelMinPixels = 2'000'000;

// Threads for the units of an image; 1 decodes them in order on the calling thread. A converter other than
// the plain default may keep state of its own: it stays on one thread. (Each thread maps its own rows of a
// file-backed bitmap.)
int32_t UnitThreads(const TTIFFReaderContext& c, const TIEBitmap& bmp, const TIFFUnits& u) {
  const auto& g = IEGlobalSettings();
  const int32_t cores = PlatformCoreCount();
  int32_t threads = g.DecodeThreads <= 0 ? cores : std::min(g.DecodeThreads, cores);
  if (bmp.Location() == ieFile) threads = std::min(threads, kIEFileStoreMaxThreads);
  const size_t n = u.count - std::min(u.count, u.first);
  if (threads <= 1 || n < 2 || int64_t(c.ImageWidth) * c.ImageHeight < kParallelMinPixels) return 1;
  // Uncompressed and PackBits data decode at memory speed: more threads only contend for the new bitmap's
  // pages. Pages of the file store cost a page-cache fill each, which several threads get through sooner.
  if ((c.Compression == 1 || c.Compression == 32773) && bmp.Location() != ieFile) return 1;
  if ((g.ConvertColorFunction && g.ConvertColorFunction != DefaultConvertColor) || g.EnableCMS) return 1;
  // Tiles beyond the grid wrap onto earlier tiles' pixels: only the file order decides what stays.
  if (u.tiled && int64_t(n) > u.across * u.down) return 1;
  return int32_t(std::min<size_t>(size_t(threads), n));
}

// Decodes the units on `threads` threads, in groups of consecutive units, each group writing only its own
// rows (tiles are grouped by whole rows of tiles, so no two groups share a row). The outcome is the one of
// the serial decode: a unit that fails ends the load with its reason, and rows of later units, which the
// serial decode would not have reached, are cleared. Progress is reported from the calling thread only.
void DecodeUnitsParallel(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u,
                         int32_t threads, std::vector<uint8_t>& written) {
  const size_t n = u.count - u.first;
  // Enough groups for an even spread across the threads, each at least one row of tiles.
  const size_t step = u.tiled ? size_t(u.across) : 1;
  const size_t lines = (n + step - 1) / step;
  const size_t groups = std::min(lines, size_t(threads) * 4);
  std::vector<size_t> failedAt(groups, SIZE_MAX);
  std::vector<std::string> reasons(groups);
  // The first failing unit so far: units after it are skipped, units before it still decode, as they
  // would in file order. An abort through progress stops everything.
  std::atomic<size_t> failIndex{SIZE_MAX};
  std::atomic<bool> stop{false};
  std::atomic<size_t> unitsDone{0};
  std::vector<int32_t> unitRows(n, 0);  // rows each unit wrote
  std::mutex streamLock;
  const std::thread::id caller = std::this_thread::get_id();
  int32_t last = -99;
  PlatformParallelFor(int64_t(groups), threads, [&](int64_t g) {
    const size_t begin = u.first + std::min(n, size_t(g) * lines / groups * step);
    const size_t end = u.first + std::min(n, size_t(g + 1) * lines / groups * step);
    // Rows this group mapped from a file-backed bitmap are unmapped when it is done.
    struct Unmap {
      TIEBitmap& b;
      ~Unmap() { b.ReleaseScanlines(); }
    } unmap{bmp};
    // Failures of this group land in its own record; the calling thread hands them on.
    bool aborted = false;
    TProgressRec local;
    local.Aborting = &aborted;
    local.Reason = &reasons[size_t(g)];
    Decoder dec(c, bmp, local, u.planar);
    UnitScratch sc;
    for (size_t i = begin; i < end && i < failIndex.load() && !stop.load(std::memory_order_relaxed); ++i) {
      {
        std::lock_guard<std::mutex> hold(streamLock);
        ReadTIFFUnit(c, u, i, sc);
      }
      int32_t x, y, done = 0;
      u.Place(i, x, y);
      const bool ok = DecodeTIFFUnit(dec, u, i, sc, done);
      unitRows[i - u.first] = done;
      // Kept only where unwritten rows are to be cleared.
      for (int32_t r = 0; r < done && size_t(y + r) < written.size(); ++r) written[size_t(y + r)] = 1;
      if (!ok || aborted) {
        failedAt[size_t(g)] = i;
        size_t seen = failIndex.load();
        while (i < seen && !failIndex.compare_exchange_weak(seen, i)) {
        }
        return;
      }
      const size_t finished = unitsDone.fetch_add(1, std::memory_order_relaxed) + 1;
      if (std::this_thread::get_id() == caller &&
          (!ReportProgress(pr, int32_t(100.0 * double(finished) / double(n)), last) || IsAborting(pr)))
        stop.store(true, std::memory_order_relaxed);
    }
  });
  const auto first = std::min_element(failedAt.begin(), failedAt.end());
  if (first == failedAt.end() || *first == SIZE_MAX) {
    if (!IsAborting(pr)) ReportProgress(pr, 100, last);
    return;
  }
  SetAborting(pr, reasons[size_t(first - failedAt.begin())]);
  // Rows of the units after the failing one, which a decode in file order never writes.
  const size_t failed = *first;
  int32_t fx, fy;
  u.Place(failed, fx, fy);
  for (size_t i = failed + 1; i < u.count; ++i) {
    int32_t x, y;
    u.Place(i, x, y);
    // Tiles after the failing one in its own row of tiles were in its group, which stopped there.
    if (u.tiled && y == fy) continue;
    for (int32_t r = 0; r < unitRows[i - u.first] && y + r < c.ImageHeight; ++r) {
      if (size_t(y + r) < written.size()) written[size_t(y + r)] = 0;
      std::memset(bmp.Scanline(y + r), 0, size_t(bmp.RowLen()));
      if (c.AlphaMask && *c.AlphaMask && !c.IgnoreAlpha)
        std::memset((*c.AlphaMask)->Scanline(y + r), 255, size_t((*c.AlphaMask)->RowLen()));
    }
  }
}

// Decodes every strip or tile in file order; rows that no unit wrote are cleared when clearUnwritten is set
// (a fresh large bitmap is already zero, and touching it would cost the memory a file with little data
// never needed).
void DecodeUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u,
                 bool clearUnwritten) {
  Decoder dec(c, bmp, pr, u.planar);
  // Which rows were written, kept only where unwritten rows are to be cleared.
  std::vector<uint8_t> written(clearUnwritten ? size_t(std::max(0, c.ImageHeight)) : 0, 0);
  struct Finish {
    TIEBitmap& b;
    std::vector<uint8_t>& w;
    bool clear;
    ~Finish() {
      if (!clear) return;
      for (int32_t y = 0; y < b.Height(); ++y)
        if (size_t(y) >= w.size() || !w[size_t(y)]) std::memset(b.Scanline(y), 0, size_t(b.RowLen()));
    }
  } finish{bmp, written, clearUnwritten};
  if (dec.Kind() == RowKind::None) {
    SetAborting(pr, "this sample layout is not supported (photometric " +
                        std::to_string(c.PhotometricInterpretation) + ", " +
                        std::to_string(c.SamplesPerPixel) + " x " + std::to_string(c.BitsPerSample) +
                        " bits)");
    return;
  }
  const int64_t totalRows = int64_t(u.count - std::min(u.count, u.first)) * u.unitH;
  int64_t rowsSoFar = 0;
  int32_t last = -99;
  UnitScratch sc;
  TStream& s = *c.Stream;
  // Uncompressed 8-bit single-strip images are read a row at a time: no buffer of the whole strip.
  const bool streamed = !u.tiled && !u.planar && c.Compression == 1 && c.BitsPerSample == 8 &&
                        u.unitH >= c.ImageHeight && u.count == 1 && dec.Kind() != RowKind::YCbCr8;
  if (!streamed) {
    if (const int32_t threads = UnitThreads(c, bmp, u); threads > 1) {
      DecodeUnitsParallel(c, bmp, pr, u, threads, written);
      return;
    }
  }
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y, done = 0;
    u.Place(i, x, y);
    if (streamed) {
      int64_t pos;
      const uint64_t rowBytes = TIFFRowBytes(c, c.ImageWidth, false);
      uint64_t n = u.Bytes(c, i, 0, s.Size(), pos);
      sc.data.assign(1, std::vector<uint8_t>(size_t(rowBytes)));
      s.SetPosition(pos);
      for (int32_t r = 0; r < c.ImageHeight && n > 0; ++r) {
        const int64_t got = s.Read(sc.data[0].data(), int64_t(std::min<uint64_t>(rowBytes, n)));
        if (got <= 0) break;
        int32_t one = 0;
        if (!dec.DecodeBlock(r, 1, c.ImageWidth, {sc.data[0].data(), size_t(got)}, 0, sc, one)) return;
        if (one && size_t(r) < written.size()) written[size_t(r)] = 1;
        if (one) done = r + 1;
        n -= uint64_t(got);
        if (!ReportProgress(pr, int32_t(100.0 * (r + 1) / c.ImageHeight), last) || IsAborting(pr)) return;
        if (uint64_t(got) < rowBytes) break;
      }
    } else {
      ReadTIFFUnit(c, u, i, sc);
      const bool ok = DecodeTIFFUnit(dec, u, i, sc, done);
      for (int32_t r = 0; r < done && size_t(y + r) < written.size(); ++r) written[size_t(y + r)] = 1;
      if (!ok) return;
    }
    rowsSoFar += u.unitH;
    if (totalRows > 0 && !ReportProgress(pr, int32_t(100.0 * double(rowsSoFar) / double(totalRows)), last))
      return;
    if (IsAborting(pr)) return;
  }
}

// Planar JPEG: each plane of a unit is a datastream of its own. The planes are decoded to samples,
// interleaved, and converted as uncompressed chunky rows of the same layout.
void DecodeJpegPlanarUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u) {
  const size_t spp = size_t(c.SamplesPerPixel);
  if (c.BitsPerSample != 8 || spp > kMaxPlanes) {
    SetAborting(pr, "planar JPEG data of this layout is not supported");
    return;
  }
  // The chunky view of the same image: uncompressed, interleaved, chroma at full resolution.
  struct Restore {
    TTIFFReaderContext& c;
    int32_t compression, planar, sub0, sub1;
    ~Restore() {
      c.Compression = compression, c.PlanarConfiguration = planar;
      c.YCbCrSubSampling[0] = sub0, c.YCbCrSubSampling[1] = sub1;
    }
  } restore{c, c.Compression, c.PlanarConfiguration, c.YCbCrSubSampling[0], c.YCbCrSubSampling[1]};
  c.Compression = 1, c.PlanarConfiguration = 1;
  c.YCbCrSubSampling[0] = c.YCbCrSubSampling[1] = 1;
  Decoder dec(c, bmp, pr, false);
  if (dec.Kind() == RowKind::None) {
    SetAborting(pr, "planar JPEG data of this layout is not supported");
    return;
  }
  UnitScratch sc;
  std::vector<uint8_t> plane, chunky;
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y, done = 0;
    u.Place(i, x, y);
    if (y >= c.ImageHeight) break;
    ReadTIFFUnit(c, u, i, sc);
    const int32_t rows = u.tiled ? u.unitH : int32_t(std::min<int64_t>(u.unitH, c.ImageHeight - y));
    chunky.assign(size_t(rows) * size_t(u.unitW) * spp, 0);
    for (size_t j = 0; j < u.planes; ++j) {
      if (sc.data[j].empty()) continue;
      if (!DecodeTIFFJpegPlane(c, sc.data[j], rows, u.unitW, plane)) {
        SetAborting(pr, "a JPEG plane cannot be decoded");
        return;
      }
      for (size_t k = 0; k < plane.size(); ++k) chunky[k * spp + j] = plane[k];
    }
    if (!dec.DecodeBlock(y, rows, u.unitW, chunky, x, sc, done) || IsAborting(pr)) return;
  }
}

void DecodeJpegUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u) {
  if (u.planar) {
    DecodeJpegPlanarUnits(c, bmp, pr, u);
    return;
  }
  UnitScratch sc;
  const bool single = u.count - u.first == 1;
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y;
    u.Place(i, x, y);
    if (y >= c.ImageHeight) break;
    ReadTIFFUnit(c, u, i, sc);
    if (sc.data.empty() || sc.data[0].empty()) continue;
    const int32_t rows = u.tiled ? u.unitH : int32_t(std::min<int64_t>(u.unitH, c.ImageHeight - y));
    if (!DecodeTIFFJpegBlock(c, bmp, y, pr, rows, u.unitW, sc.data[0], x, single) || IsAborting(pr)) return;
  }
}

// Scales an ie32f image to 0..1 by its own range.
void Normalize32f(TIEBitmap& bmp) {
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const float* p = reinterpret_cast<const float*>(bmp.Scanline(y));
    for (int32_t x = 0; x < bmp.Width(); ++x)
      if (std::isfinite(p[x])) lo = std::min(lo, p[x]), hi = std::max(hi, p[x]);
  }
  if (!(hi > lo)) return;
  const float range = hi - lo;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    float* p = reinterpret_cast<float*>(bmp.Scanline(y));
    for (int32_t x = 0; x < bmp.Width(); ++x) p[x] = std::isfinite(p[x]) ? (p[x] - lo) / range : 0.f;
  }
}

bool NeedsMask(const TTIFFReaderContext& c) {
  const int spp = c.SamplesPerPixel;
  // An extra sample the file calls unspecified data is not transparency.
  const bool unspecified = c.ExtraSamplesCount >= 1 && c.ExtraSamplesVal[0] == 0;
  return (spp == 4 && c.ExtraSamples == 2) || (spp >= 4 && c.ExtraSamplesCount >= 1) ||
         (spp == 2 && c.BitsPerSample == 8 && !unspecified) ||
         (spp >= 2 && c.ExtraSamplesCount >= 1 && (c.ExtraSamplesVal[0] == 1 || c.ExtraSamplesVal[0] == 2)) ||
         (spp == 4 && c.PhotometricInterpretation == 2);
}

}  // namespace

size_t TIFFRowBytes(const TTIFFReaderContext& c, int64_t w, bool plane) {
  if (w <= 0) return 0;
  // Subsampled YCbCr rows are rows of sample blocks: h x v lumas, then Cb and Cr.
  if (!plane && IsYCbCr(c) && c.Compression != 7) {
    const int64_t h = c.YCbCrSubSampling[0], v = c.YCbCrSubSampling[1];
    return size_t((w + h - 1) / h * (h * v + 2));
  }
  const int64_t bits =
      int64_t(std::max(1, c.BitsPerSample)) * (plane ? 1 : std::max(1, c.SamplesPerPixel)) * w;
  return size_t((bits + 7) / 8);
}

bool DecompressTIFFRow(int32_t r, TIFFBlockState& st, const uint8_t*& row, size_t& rowLen, size_t rowSize,
                       int32_t width, int32_t rows, const TTIFFReaderContext& c, bool plane) {
  const std::span<const uint8_t> in = st.data;
  if (st.rowBuf.size() < rowSize + 4) st.rowBuf.resize(rowSize + 4, 0);
  row = st.rowBuf.data();
  rowLen = rowSize;
  const int fo = c.FillOrder;
  switch (c.Compression) {
    case 1: {
      if (st.cursor >= in.size()) {
        st.exhausted = true;
        row = nullptr;
        return true;
      }
      const size_t avail = in.size() - st.cursor;
      // Fill order 2 reverses the bits of every byte, at any depth.
      const bool inPlace = c.BitsPerSample >= 8 && fo == 1 && avail >= rowSize;
      if (inPlace) {
        row = in.data() + st.cursor;
      } else {
        const size_t n = std::min(avail, rowSize);
        std::memcpy(st.rowBuf.data(), in.data() + st.cursor, n);
        if (fo == 2) ReverseTIFFBits(st.rowBuf.data(), n);
      }
      st.cursor += std::min(avail, rowSize);
      if (st.cursor >= in.size()) st.exhausted = true;
      break;
    }
    case 2:
    case 3:
    case 4: {
      const int64_t endBits = int64_t(in.size()) * 8;
      if (st.bitPos >= endBits) {
        st.exhausted = true;
        row = nullptr;
        return true;
      }
      const size_t lineBytes = (size_t(width) + 7) / 8;
      if (st.refLine.size() != lineBytes) {
        st.refLine.assign(lineBytes, 0xFF);
        st.fax.Reset();
      }
      int64_t next;
      if (c.Compression == 2) {
        next = DecodeFaxRow1D(st.rowBuf.data(), in, fo, st.bitPos, width, &st.fax);
        if (next >= 0) next = (next + 7) / 8 * 8;  // each row starts on a byte boundary
      } else if (c.Compression == 3) {
        next = (c.T4Options & 1) ? DecodeFaxRow2D(st.rowBuf.data(), in, true, fo, st.bitPos,
                                                  st.refLine.data(), width, &st.fax)
                                 : DecodeFaxRow1D(st.rowBuf.data(), in, fo, st.bitPos, width, &st.fax);
      } else {
        next = DecodeFaxRowG4(st.rowBuf.data(), in, (c.T4Options & 4) != 0, fo, st.bitPos, st.refLine.data(),
                              width, &st.fax);
      }
      if (next < 0) return false;
      st.bitPos = std::max(next, st.bitPos + 1);
      rowLen = lineBytes;  // fax rows are 1 bit per pixel, whatever the layout claims: nothing to unpack
      return true;
    }
    case 5: {
      // Rows past the end of the data are not written (nor is memory grown for them).
      if (st.lzwStarted && st.lzw->Exhausted()) {
        st.exhausted = true;
        row = nullptr;
        return true;
      }
      // Rows are read straight from the decoder's output unless something may change them in place while
      // later strings are still copied from it: a predictor, or a converter of the caller's (its input row
      // is not const).
      const auto& g = IEGlobalSettings();
      const bool plain = !g.ConvertColorFunction || g.ConvertColorFunction == DefaultConvertColor;
      if (in.empty()) break;  // no data: the row keeps the buffer's contents
      const bool writable = c.Predictor > 1 || !plain;
      if (!st.lzw)
        st.lzw = std::make_unique<TIFFLZWDecoder>(in, rows, fo, rowSize, writable);
      else if (!st.lzwStarted)
        st.lzw->Start(in, rows, fo, rowSize, writable);
      st.lzwStarted = true;
      row = st.lzw->NextRow();
      if (!row) return false;
      break;
    }
    case 8:
    case 32946: {
      if (!st.inflatedReady) {
        if (fo == 2) {
          // The compressed bytes are stored bit-reversed.
          std::vector<uint8_t> flipped(in.begin(), in.end());
          ReverseTIFFBits(flipped.data(), flipped.size());
          InflateTIFFBlock(flipped, rowSize * size_t(std::max(rows, 1)), st.inflated);
        } else {
          InflateTIFFBlock(in, rowSize * size_t(std::max(rows, 1)), st.inflated);
        }
        st.inflatedReady = true;
      }
      const size_t off = size_t(r) * rowSize;
      if (off >= st.inflated.size()) {
        st.exhausted = true;
        row = nullptr;
        return true;
      }
      if (off + rowSize <= st.inflated.size())
        row = st.inflated.data() + off;
      else
        std::memcpy(st.rowBuf.data(), st.inflated.data() + off, st.inflated.size() - off);
      break;
    }
    case 32773:
      if (st.cursor >= in.size()) {
        st.exhausted = true;
        row = nullptr;
        return true;
      }
      UnpackBitsRow(in, st.cursor, st.rowBuf.data(), rowSize, fo);
      break;
    default:
      break;
  }
  const int bps = c.BitsPerSample;
  if (bps >= 2 && bps <= 7 && st.unpack) {
    const size_t count = size_t(width) * size_t(plane ? 1 : c.SamplesPerPixel);
    if (st.unpacked.size() < count) st.unpacked.resize(count);
    // The packed row must hold every sample it is unpacked into.
    if (rowLen < (count * size_t(bps) + 7) / 8) return false;
    UnpackTIFFSamples(row, st.unpacked.data(), bps, count, c.PhotometricInterpretation < 2);
    row = st.unpacked.data();
    rowLen = count;
  }
  return true;
}

void UndoTIFFPredictor(const TTIFFReaderContext& c, uint8_t* row, int32_t count, bool singlePlane) {
  if (count < 1) return;
  const int bps = c.BitsPerSample;
  const int spp = singlePlane ? 1 : c.SamplesPerPixel;
  const bool be = !c.LittleEndian;
  if (c.Predictor == 2) {
    if (bps == 8) {
      const size_t n = size_t(count) * size_t(spp);
      if (spp == 3) {
        // Running sums kept in registers: no store-to-load round trip per byte.
        uint8_t r = row[0], g = row[1], b = row[2];
        for (size_t i = 3; i < n; i += 3) {
          row[i] = r = uint8_t(r + row[i]);
          row[i + 1] = g = uint8_t(g + row[i + 1]);
          row[i + 2] = b = uint8_t(b + row[i + 2]);
        }
      } else if (spp == 1) {
        uint8_t v = row[0];
        for (size_t i = 1; i < n; ++i) row[i] = v = uint8_t(v + row[i]);
      } else {
        for (size_t i = size_t(spp); i < n; ++i) row[i] = uint8_t(row[i] + row[i - size_t(spp)]);
      }
    } else if (bps == 16) {
      const size_t n = size_t(count) * size_t(spp);
      for (size_t i = size_t(spp); i < n; ++i) {
        uint16_t v = uint16_t(Load16(row + 2 * i, !be) + Load16(row + 2 * (i - size_t(spp)), !be));
        Store16(row + 2 * i, v, be);
      }
    } else if (bps == 32 || bps == 64) {
      // Per-sample sums of whole words, kept in the file's byte order.
      const size_t bytes = size_t(bps / 8), n = size_t(count) * size_t(spp);
      for (size_t i = size_t(spp); i < n; ++i) {
        uint8_t* p = row + i * bytes;
        const uint8_t* q = p - size_t(spp) * bytes;
        unsigned carry = 0;
        for (size_t k = 0; k < bytes; ++k) {
          const size_t at = be ? bytes - 1 - k : k;
          const unsigned sum = unsigned(p[at]) + q[at] + carry;
          p[at] = uint8_t(sum);
          carry = sum >> 8;
        }
      }
    }
  } else if (c.Predictor == 3 && c.SampleFormat == 3 && bps % 8 == 0 && bps >= 8) {
    const size_t bytes = size_t(bps / 8), samples = size_t(count) * size_t(spp), n = samples * bytes;
    for (size_t i = size_t(spp); i < n; ++i) row[i] = uint8_t(row[i] + row[i - size_t(spp)]);
    // The stored row holds the most significant byte of every sample, then the next byte, and so on.
    std::vector<uint8_t> tmp(row, row + n);
    for (size_t i = 0; i < samples; ++i)
      for (size_t j = 0; j < bytes; ++j) row[i * bytes + j] = tmp[(bytes - 1 - j) * samples + i];
    if (bps == 32) {
      for (size_t i = 0; i < samples; ++i) {
        uint32_t u;
        std::memcpy(&u, row + i * 4, 4);
        float f;
        std::memcpy(&f, &u, 4);
        if ((u & 0x7F800000u) == 0x7F800000u || f > 1.f)
          f = 1.f;
        else if (f < 0.f)
          f = 0.f;
        std::memcpy(row + i * 4, &f, 4);
      }
    }
  }
}

TIEPixelFormat ChooseTIFFPixelFormat(const TTIFFReaderContext& c, bool native, bool& viaFloat) {
  const int pi = c.PhotometricInterpretation, spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  viaFloat = false;
  if (bps == 1 && spp == 1 && pi != 3) return ie1g;
  if (!native) {
    if (bps == 32 && pi < 2 && c.SampleFormat == 3) viaFloat = true;
    return ie24RGB;
  }
  if (bps == 8 && spp == 1 && pi == 3) return ie8p;
  if (bps == 8 && spp == 1 && pi < 2) return ie8g;
  if (bps == 16 && pi < 2) return ie16g;
  if (bps == 32 && pi < 2 && c.SampleFormat == 3) return ie32f;
  if (bps == 12 && spp == 1 && pi < 2) return ie16g;
  if (bps == 8 && spp >= 4 && pi == 5) return ieCMYK;
  if (bps == 16 && spp == 4 && pi == 5) return ieCMYK;
  if (bps == 16 && spp == 3 && pi == 2) return ie48RGB;
  if (bps == 32 && spp == 3 && pi == 2 && c.SampleFormat == 3) return ie48RGB;
  return ie24RGB;
}

void DecodeTIFFImage(TTIFFReaderContext& c, TIEBitmap& bitmap, TProgressRec& pr) {
  TIOParams* params = c.RefParams;
  if (c.Compression >= 2 && c.Compression <= 4 && c.BitsPerSample != 1) {
    // Fax data is bilevel whatever BitsPerSample says: one sample is decoded as 1 bit, more cannot be.
    if (c.SamplesPerPixel != 1) {
      SetAborting(pr, "fax compression with more than one sample per pixel");
      return;
    }
    c.BitsPerSample = 1;
    if (params) params->BitsPerSample = 1;
  }
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.PhotometricInterpretation == 2) {
    c.PhotometricInterpretation = 1;
    if (params) params->TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  const bool jpegStreamOnly = c.JPEGInterchangeFormat != 0 && c.Compression != 5 && c.Compression != 7;
  if ((c.Compression == 6 || jpegStreamOnly) && c.JPEGProc < 2) {
    DecodeOldJPEG(c, bitmap, pr);
    return;
  }
  switch (c.Compression) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 32773:
    case 32946:
      break;
    default:
      SetAborting(pr, "compression scheme " + std::to_string(c.Compression) + " is not supported");
      return;
  }
  if (c.ImageWidth <= 0 || c.ImageHeight <= 0) {
    SetAborting(pr, "the image has no size");
    return;
  }
  const bool tiled = c.TileWidth >= 1 && c.TileLength >= 1;
  if (!tiled && c.StripOffsets.empty()) {
    SetAborting(pr, "the image has no strips");
    return;
  }
  if (tiled && c.TileOffsets.empty() && !c.StripOffsets.empty()) {
    c.TileOffsets = c.StripOffsets;
    c.TileByteCounts = c.StripByteCounts;
  }
  if (tiled && (c.TileOffsets.empty() || !FitsPixelLimit(c.TileWidth, c.TileLength))) {
    SetAborting(pr, "the image has no usable tiles");
    return;
  }
  if (c.PlanarConfiguration != 1 && c.PlanarConfiguration != 2) {
    SetAborting(pr, "planar configuration " + std::to_string(c.PlanarConfiguration) + " is not supported");
    return;
  }
  const TIFFUnits units = TIFFUnits::Make(c, tiled);
  // A claim of more image than the file's data can produce is not allocated: no data at all, or a huge
  // image of which the data could fill less than a 64th (its bitmap and mask would be touched in full).
  const int64_t reachable = PixelsReachable(c, units), claimed = int64_t(c.ImageWidth) * c.ImageHeight;
  if (reachable == 0 || (claimed > (int64_t(1) << 26) && reachable < claimed / 64)) {
    SetAborting(pr, "the file holds no data for most of the image it declares");
    return;
  }

  bool viaFloat = false;
  const TIEPixelFormat fmt = ChooseTIFFPixelFormat(c, params && params->NativePixelFormat, viaFloat);
  TIEBitmap floatBitmap;
  TIEBitmap& target = viaFloat ? floatBitmap : bitmap;
  const TIEPixelFormat targetFmt = viaFloat ? ie32f : fmt;
  // Fresh memory of the size below comes straight from the OS, zeroed: rows no data reaches need no clearing.
  const bool reused = target.Width() == c.ImageWidth && target.Height() == c.ImageHeight &&
                      target.PixelFormat() == targetFmt && !target.IsEmpty();
  if (!target.Allocate(c.ImageWidth, c.ImageHeight, targetFmt, -1, 255) ||
      (viaFloat && !bitmap.Allocate(c.ImageWidth, c.ImageHeight, ie24RGB, -1, 255))) {
    // The bitmap says why: over the pixel limit, or no room in memory nor in the temporary-file store.
    const std::string& why = (target.IsEmpty() ? target : bitmap).AllocateFailure();
    SetAborting(pr, why.empty() ? "the image is too large" : why);
    return;
  }
  const bool clear =
      reused || int64_t(target.RowLen()) * target.Height() < (int64_t(16) << 20) || c.IsExifThumb;
  if (target.PixelFormat() == ie8p && params && params->ColorMap()) {
    for (int32_t i = 0; i < params->ColorMapCount() && i < 256; ++i)
      target.SetPalette(i, params->ColorMap()[i]);
  }
  if (c.IsExifThumb) target.Fill(0);

  // Transparency mask.
  if (c.AlphaMask && *c.AlphaMask) {
    TIEMask& m = **c.AlphaMask;
    if (m.Width() != c.ImageWidth || m.Height() != c.ImageHeight || m.BitsPerPixel() != 8) {
      if (!m.AllocateBits(c.ImageWidth, c.ImageHeight, 8)) {
        SetAborting(pr, "the image is too large");
        return;
      }
      m.Fill(255);
    }
  } else if (c.AlphaMask && !c.IgnoreAlpha && NeedsMask(c)) {
    auto m = std::make_unique<TIEMask>();
    if (!m->AllocateBits(c.ImageWidth, c.ImageHeight, 8)) {
      SetAborting(pr, "the image is too large");
      return;
    }
    m->Fill(255);
    *c.AlphaMask = std::move(m);
  }
  if (!c.AlphaMask || !*c.AlphaMask) c.IgnoreAlpha = true;

  if (c.Compression == 7) {
    if (tiled && clear) target.Fill(0);  // tiles the file does not give stay black
    DecodeJpegUnits(c, target, pr, units);
  } else {
    DecodeUnits(c, target, pr, units, clear);
  }

  if (target.PixelFormat() == ie32f && params && params->TIFF_Normalize32fImages) Normalize32f(target);
  if (viaFloat) {
    std::vector<float> row(size_t(c.ImageWidth));
    for (int32_t y = 0; y < c.ImageHeight; ++y) {
      std::memcpy(row.data(), floatBitmap.Scanline(y), row.size() * 4);
      uint8_t* d = bitmap.Scanline(y);
      for (int32_t x = 0; x < c.ImageWidth; ++x)
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = ClampByte(std::trunc(double(row[size_t(x)]) * 255.0));
    }
  }
}

}  // namespace lightbox
