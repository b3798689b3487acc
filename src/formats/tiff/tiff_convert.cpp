/*
 * Turns decompressed TIFF rows into bitmap pixels and, where wanted, alpha mask values. The
 * TIFFRowDecoder constructor settles the row kind, byte order, palette, converter and mask once;
 * DecodeBlock and DecodePlanarBlock then take a strip or tile row by row: decompress, undo the
 * predictor, convert. ConvertRow hands common layouts to one function each, subsampled YCbCr has
 * its own conversion, and Generic rows are widened to 16-bit samples for ConvertGeneric. Row
 * lengths are checked before conversion, since the row functions do not check them. Working
 * buffers live in the caller's TIFFUnitScratch, and failures set the abort state and return false.
 */
#include "formats/tiff/tiff_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/ioparams.h"
#include "metadata/tiff_tags.h"
#include "streams/endian.h"

namespace lightbox {

namespace {

// Goes through memcpy because a sample may sit at any byte offset in the row; the swap is done on
// the integer, before the bits are treated as a float.
inline float LoadFloat(const uint8_t* p, bool swap) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if (swap) u = __builtin_bswap32(u);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void Store16(uint8_t* p, uint16_t v, bool bigEndian) {
  if (bigEndian) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}

// Associated alpha: colour premultiplied by alpha, divided back (alpha 0 keeps the colour as stored).
inline uint8_t Unpremultiply8(unsigned v, unsigned a) {
  // With colour 64 and alpha 128 this gives 64 * 255 / 128 = 127. A colour larger than its alpha
  // would exceed 255, hence the clamp.
  return uint8_t(std::min(255u, v * 255u / std::max(a, 1u)));
}
inline uint16_t Unpremultiply16(uint32_t v, uint32_t a) {
  // The product cannot overflow: 65535 * 65535 is still below 2^32.
  return uint16_t(std::min<uint32_t>(65535u, v * 65535u / std::max<uint32_t>(a, 1u)));
}

inline uint8_t ClampByte(double v) {
  // Written as !(v > 0) so that NaN also becomes 0; converting NaN to an integer would be
  // undefined.
  return !(v > 0) ? 0 : v >= 255 ? 255 : uint8_t(v);
}

// Red, green, blue to blue, green, red: what the default converter does without colour management, five
// pixels per shuffle where the processor has one.
void SwapRGBScalar(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w) {
  for (int32_t x = 0; x < w; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}
#if defined(__x86_64__)
// Source and destination must not overlap. Only call this after the processor check in
// PickSwapRGB.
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
// Chosen once at program start, so converting a row costs one indirect call and no processor
// check.
const SwapFn kSwapRGB = PickSwapRGB();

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
  // Collects the sample from the high end, at most one byte's worth per pass. For 12-bit sample 1
  // the start is bit 12: the low four bits of byte 1 come first, then all of byte 2.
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
  // Decodes a small IEEE-style float by hand. Half 0x3C00 has exponent 15, equal to the bias, and
  // mantissa 0, so the result is 1024 * 2^-10 = 1. Exponent 0 means zero or a denormal without the
  // implicit leading bit; an all-ones exponent means infinity or NaN.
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
    // Any width other than 16, 24 or 32 is taken as a 64-bit double, so callers must not pass
    // other float widths.
    default: {
      double d;
      std::memcpy(&d, &raw, 8);
      return d;
    }
  }
}

// Rounds to the nearest 8-bit value. It exactly reverses the widening of 8-bit samples in Norm:
// 128 widens to 32896 and comes back as 128.
inline uint8_t To8(uint16_t v) {
  return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
}

}  // namespace

// Maps a stored sample of any width or format to the full 0..65535 range, so that ConvertGeneric
// needs to know only one sample type.
uint16_t TIFFSampleReader::Norm(uint64_t raw) const {
  if (format == 3) {
    const double f = FloatSample(raw, bps);
    // Floats are taken as 0..1: 0.5 becomes 32768, values of 1 and above become 65535, and
    // negative values and NaN become 0.
    return !(f > 0) ? 0 : f >= 1 ? 65535 : uint16_t(f * 65535.0 + 0.5);
  }
  // Flipping the sign bit moves two's complement to unsigned order: for 8 bits, -128 (0x80)
  // becomes 0 and 0 becomes 128.
  if (format == 2) raw ^= uint64_t(1) << (bps - 1);
  if (bps == 16) return uint16_t(raw);
  // Wider samples keep their top 16 bits; narrower ones are scaled below with rounding, so the
  // largest code reaches exactly 65535. A 4-bit 7 gives (7 * 65535 + 7) / 15 = 30583.
  if (bps > 16) return uint16_t(raw >> (bps - 16));
  const uint64_t max = (uint64_t(1) << bps) - 1;
  return uint16_t((raw * 65535 + max / 2) / max);
}

// Writes interleaved pixels of spp samples whatever the input layout. With plane < 0 the row holds
// all samples of each pixel; otherwise it holds one plane, and only that plane's slot in each
// pixel is written, so repeated calls build up the full pixels. The output needs count * spp
// entries.
void TIFFSampleReader::Read(const uint8_t* row, size_t count, int plane, uint16_t* out) const {
  const size_t per = plane >= 0 ? 1 : size_t(spp);
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < per; ++j) {
      const size_t sample = plane >= 0 ? size_t(plane) : j;
      const uint64_t raw = RawSample(row, i * per + j, bps, le, WordOrder());
      // A palette index must stay as stored: scaled to 16 bits it would no longer address the
      // colour map.
      out[i * size_t(spp) + sample] = rawFirst && sample == 0 ? uint16_t(raw) : Norm(raw);
    }
}

// Reads the context once and derives everything that stays the same for all rows. The bitmap must
// already have its final pixel format, because the row kind depends on it.
TIFFRowDecoder::TIFFRowDecoder(TTIFFReaderContext& ctx, TIEBitmap& bmp, TProgressRec& pr, bool planar)
    : c_(ctx), bmp_(bmp), pr_(pr), planar_(planar), ycc_(ctx) {
  fmt_ = bmp.PixelFormat();
  kind_ = ClassifyTIFFRow(ctx, fmt_, planar);
  // With alpha ignored or no mask made, mask_ is null, and that alone switches off the alpha and
  // unpremultiply branches.
  mask_ = (!ctx.IgnoreAlpha && ctx.AlphaMask && *ctx.AlphaMask) ? ctx.AlphaMask->get() : nullptr;
  be_ = !ctx.LittleEndian;
  const TIEGlobalSettings& g = IEGlobalSettings();
  ccf_ = g.ConvertColorFunction ? g.ConvertColorFunction : DefaultConvertColor;
  params_ = ctx.RefParams;
  // A replaced converter or enabled colour management must see the RGB pixels, so the fast swap in
  // Convert is allowed only when neither applies.
  plainDefault_ = ccf_ == DefaultConvertColor && !g.EnableCMS;
  predictor_ = c_.Predictor > 1 && TIFFHasPredictor(c_.Compression);
  // A caller's converter may write to its input row, which is not const.
  rowsWritable_ = c_.Predictor > 1 || ccf_ != DefaultConvertColor;
  // Colour map lookup over all 256 byte values; entries the file does not give are black.
  for (size_t i = 0; i < 256 && i < ctx.ColorMap.size(); ++i) pal_[i] = ctx.ColorMap[i];
  // Bilevel data whose set bits are white, as the bitmap's are.
  const int32_t pi = c_.PhotometricInterpretation, comp = c_.Compression;
  // Photometric 0 means that zero is white, so its bits are flipped for uncompressed data and for
  // LZW and later codings. For the Group 3 and Group 4 fax codings it is photometric 1 that gets
  // flipped.
  invertBits_ = (pi == 0 && (comp == compressionNone || comp >= compressionLZW)) ||
                (pi == 1 && (comp == compressionCCITTFax3 || comp == compressionCCITTFax4));
  // A prefix test on the Software tag. RowGray16 shifts by this amount to get 8 bits; with a shift
  // of 4, the value 4095 already gives 255.
  grayShift_ = c_.Software.rfind("Look@Molli v1.1", 0) == 0 ? 4 : 8;
  reader_.bps = c_.BitsPerSample;
  reader_.format = c_.SampleFormat;
  reader_.spp = c_.SamplesPerPixel;
  // The floating-point predictor leaves samples in little-endian order.
  reader_.le =
      c_.LittleEndian || (c_.Predictor == 3 && c_.SampleFormat == 3 && TIFFHasPredictor(c_.Compression));
  reader_.rawFirst = c_.PhotometricInterpretation == 3;
  const int colour = TIFFColourSamples(c_.PhotometricInterpretation);
  if (mask_ && colour > 0 && c_.SamplesPerPixel > colour) alphaAt_ = colour;
  // The first extra sample is associated alpha, and it goes into the mask: the colour is divided back.
  associated_ = mask_ && c_.ExtraSamplesCount >= 1 && c_.ExtraSamplesVal[0] == 1;
}

// Converts one strip or tile of interleaved samples whose top left pixel is (x0, y0). rowsDone
// reports how many image rows were written, even when the data ends early, which is not an error
// here. False means corrupt data, a row too short for its layout, or an abort.
bool TIFFRowDecoder::DecodeBlock(int32_t y0, int32_t rows, int32_t cols, std::span<const uint8_t> data,
                                 int32_t x0, TIFFUnitScratch& sc, int32_t& rowsDone) const {
  rowsDone = 0;
  if (kind_ == TIFFRowKind::None || rows < 1 || cols < 1) return true;
  // A tile may reach past the right edge: at x0 = 512 in an image 600 wide, a 256-pixel tile shows
  // only 88 columns. Decompression still works with the full cols, since the stored rows have that
  // width.
  const int32_t weff = std::min<int64_t>(cols, int64_t(c_.ImageWidth) - x0);
  if (weff <= 0 || y0 >= c_.ImageHeight) return true;
  TIFFBlockState& st = sc.block;
  st.Reset(data);
  st.unpack = kind_ != TIFFRowKind::Generic;
  st.rowsWritable = rowsWritable_;
  // Subsampled YCbCr rows are rows of sample blocks, each covering several image rows.
  const int32_t vert = kind_ == TIFFRowKind::YCbCr8 ? c_.YCbCrSubSampling[1] : 1;
  // Rounded up, so a partial sample block at the bottom still counts: 5 rows with vertical
  // subsampling 2 make 3 units.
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
    // Must come before any conversion and cover the full stored width: the floating-point
    // predictor spreads the bytes of each sample over the whole row. Writing here is allowed
    // because predictor_ implies rowsWritable_, which was passed to the block state.
    if (predictor_) UndoTIFFPredictor(c_, const_cast<uint8_t*>(row), cols, false);
    if (kind_ == TIFFRowKind::YCbCr8) {
      // The last unit may cover fewer image rows than its blocks hold. With y0 = 0, rows = 5 and
      // vert = 2, the unit at y = 4 converts one row.
      const int32_t n = std::min<int32_t>(vert, std::min(y0 + rows, c_.ImageHeight) - y);
      if (!ConvertYCbCr(row, rowLen, y, n, x0, weff, sc)) return false;
      rowsDone = y + n - y0;
      continue;
    }
    if (kind_ == TIFFRowKind::Generic) {
      // Needed bytes are the bits of the visible pixels, rounded up: 5 pixels of three 2-bit
      // samples are 30 bits, so 4 bytes.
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
  // An abort raised between rows ends the loop quietly, so it is turned into a failure here.
  return !IsAborting(pr_);
}

// Does the work of DecodeBlock for samples stored in separate planes. One row of each plane is
// decompressed and merged into an interleaved row, after which the same conversions apply.
bool TIFFRowDecoder::DecodePlanarBlock(int32_t y0, int32_t rows, int32_t cols,
                                       const std::vector<std::span<const uint8_t>>& planes, int32_t x0,
                                       TIFFUnitScratch& sc, int32_t& rowsDone) const {
  rowsDone = 0;
  if (kind_ == TIFFRowKind::None || rows < 1 || cols < 1) return true;
  const int32_t weff = std::min<int64_t>(cols, int64_t(c_.ImageWidth) - x0);
  if (weff <= 0 || y0 >= c_.ImageHeight) return true;
  const int spp = c_.SamplesPerPixel, bytes = std::max(1, c_.BitsPerSample / 8);
  const bool generic = kind_ == TIFFRowKind::Generic;
  const size_t nplanes = std::min<size_t>(planes.size(), size_t(spp));
  // Each plane is a compressed stream of its own and needs its own decompression state, kept
  // across the rows of the block.
  sc.planes.resize(nplanes);
  for (size_t j = 0; j < nplanes; ++j) {
    sc.planes[j].Reset(planes[j]);
    sc.planes[j].unpack = !generic;
    sc.planes[j].rowsWritable = rowsWritable_;
  }
  const size_t rowSize = TIFFRowBytes(c_, cols, true);
  // Zeroed once per block, not per row, so a plane that is absent contributes zeros instead of
  // leftovers from an earlier block.
  if (generic)
    sc.samples.assign(size_t(weff) * size_t(spp), 0);
  else
    sc.pixels.assign(size_t(cols) * size_t(spp) * size_t(bytes), 0);
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t y = y0 + r;
    if (y >= c_.ImageHeight || IsAborting(pr_)) break;
    bool any = false;
    for (size_t j = 0; j < nplanes; ++j) {
      // A plane that has run out is skipped while the others continue. Its slots in the buffer are
      // not refreshed for the remaining rows.
      if (sc.planes[j].exhausted) continue;
      const uint8_t* row = nullptr;
      size_t rowLen = 0;
      if (!DecompressTIFFRow(r, sc.planes[j], row, rowLen, rowSize, cols, rows, c_, true)) {
        SetAborting(pr_, "the compressed data is corrupt");
        return false;
      }
      if (!row) continue;
      any = true;
      if (predictor_) UndoTIFFPredictor(c_, const_cast<uint8_t*>(row), cols, true);
      if (generic) {
        if (!RowHolds(rowLen, (size_t(weff) * size_t(c_.BitsPerSample) + 7) / 8)) return false;
        reader_.Read(row, size_t(weff), int(j), sc.samples.data());
        continue;
      }
      // Checked against cols and not weff, because the loops below interleave the full stored
      // width; ConvertRow then reads only the visible part.
      if (!RowHolds(rowLen, size_t(cols) * size_t(bytes))) return false;
      // Sample j of pixel i goes to byte i * stride + j * bytes. With three 16-bit planes, plane 1
      // of pixel 2 lands at byte 14.
      uint8_t* d = sc.pixels.data() + j * size_t(bytes);
      const size_t stride = size_t(spp) * size_t(bytes);
      if (bytes == 1) {
        for (int32_t i = 0; i < cols; ++i) d[size_t(i) * stride] = row[i];
      } else {
        for (int32_t i = 0; i < cols; ++i)
          std::memcpy(d + size_t(i) * stride, row + size_t(i) * size_t(bytes), size_t(bytes));
      }
    }
    // The block ends only when no plane delivered a row.
    if (!any) break;
    if (generic)
      ConvertGeneric(sc.samples.data(), y, x0, weff, sc);
    else if (!ConvertRow(sc.pixels.data(), sc.pixels.size(), y, x0, weff, sc))
      return false;
    rowsDone = y + 1 - y0;
  }
  return !IsAborting(pr_);
}

// Converts w packed pixels in the layout named by cs to blue, green, red. The source and
// destination must not overlap, as the fast swap relies on it.
void TIFFRowDecoder::Convert(const void* src, TIECMSColorSpace cs, uint8_t* dst, int32_t w) const {
  // The default converter without colour management only reorders RGB: do it here, faster.
  if (cs == iecmsRGB && plainDefault_)
    kSwapRGB(static_cast<const uint8_t*>(src), dst, w);
  else
    ccf_(const_cast<void*>(src), cs, dst, iecmsBGR, w, params_);
}

// Expands n image rows from one row of sample blocks; n must not exceed the vertical subsampling.
// Other bitmap formats than ie24RGB are left unwritten.
bool TIFFRowDecoder::ConvertYCbCr(const uint8_t* s, size_t len, int32_t y, int32_t n, int32_t x0, int32_t w,
                                  TIFFUnitScratch& sc) const {
  const int32_t h = c_.YCbCrSubSampling[0], v = c_.YCbCrSubSampling[1], block = h * v + 2;
  // Rounded up, because a partly visible block is still stored whole: 5 pixels with h = 2 need 3
  // blocks.
  const size_t blocks = size_t((w + h - 1) / h);
  if (!RowHolds(len, blocks * size_t(block))) return false;
  uint8_t* t = sc.Tmp(size_t(w) * 3);
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t i = 0; i < w; ++i) {
      const uint8_t* b = s + size_t(i / h) * size_t(block);
      t[3 * i] = ycc_.map[0][b[k * h + i % h]], t[3 * i + 1] = ycc_.map[1][b[h * v]],
            t[3 * i + 2] = ycc_.map[2][b[h * v + 1]];
    }
    if (fmt_ == ie24RGB) Convert(t, iecmsYCBCR, bmp_.Scanline(y + k) + size_t(x0) * 3, w);
  }
  return true;
}

// Handles any layout without a row function of its own, from samples already normalised by
// TIFFSampleReader. Slower than the row functions, since photometric and pixel format are tested
// for every pixel.
void TIFFRowDecoder::ConvertGeneric(const uint16_t* v, int32_t y, int32_t x0, int32_t w,
                                    TIFFUnitScratch& sc) const {
  uint8_t* line = bmp_.Scanline(y);
  // The constructor assigns alphaAt_ only when there is a mask, so this condition also guards the
  // use of mask_.
  uint8_t* m = alphaAt_ > 0 ? mask_->Scanline(y) + x0 : nullptr;
  const size_t spp = size_t(c_.SamplesPerPixel);
  const int pi = c_.PhotometricInterpretation;
  uint8_t* d24 = line + size_t(x0) * 3;
  const bool unpremultiply = m && associated_ && (pi == 1 || pi == 2);
  uint16_t straight[3];
  for (int32_t i = 0; i < w; ++i) {
    const uint16_t* p = v + size_t(i) * spp;
    // The mask is filled first: once p points at the divided colour, the alpha sample can no
    // longer be reached through it.
    if (m) m[i] = To8(p[alphaAt_]);
    if (unpremultiply) {
      for (int k = 0; k < alphaAt_; ++k) straight[k] = Unpremultiply16(p[k], p[alphaAt_]);
      p = straight;
    }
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
        // The index comes from the file and may lie beyond the colour map, in which case a default
        // entry is used.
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
  // For a 24-bit bitmap the loop only gathered the inks in sc.tmp; the whole row is converted in
  // one call.
  if (pi == 5 && fmt_ == ie24RGB) Convert(sc.tmp.data(), iecmsCMYK, d24, w);
}

// Accepts rows longer than needed, as padding or hidden tile columns make them. A short row also
// sets the abort state, so the caller only has to return false.
bool TIFFRowDecoder::RowHolds(size_t len, size_t need) const {
  if (len >= need) return true;
  SetAborting(pr_, "the image data does not fit its sample layout");
  return false;
}

// Gives the smallest row length that the function for kind_ will read for w pixels. It must be
// kept in step with the row functions, because it is their only bounds check.
size_t TIFFRowDecoder::BytesRead(int32_t w) const {
  const size_t n = size_t(w), spp = size_t(c_.SamplesPerPixel);
  switch (kind_) {
    case TIFFRowKind::None:
      return 0;
    case TIFFRowKind::Pal1:
    case TIFFRowKind::Bilevel:
      return (n + 7) / 8;
    case TIFFRowKind::Gray8:
      return n;
    case TIFFRowKind::RGB555:
      return 2 * n;
    case TIFFRowKind::PalAlpha8:
      return 2 * n;
    case TIFFRowKind::Lab8:
      return 3 * n;
    case TIFFRowKind::LogLuv:
      return (c_.PhotometricInterpretation == 32845 ? 4 : 2) * n;
    case TIFFRowKind::GrayF32:
      return 4 * n;
    case TIFFRowKind::RGB16:
      return 6 * n;
    case TIFFRowKind::RGBA16:
    case TIFFRowKind::CMYK16:
      return 8 * n;
    case TIFFRowKind::RGBF32:
      return 12 * n;
    case TIFFRowKind::Gray16:
      return 2 * spp * n;
    case TIFFRowKind::Gray12:
      // Two 12-bit samples share three bytes, and an odd last one needs two: 3 pixels take (9 + 1)
      // / 2 = 5 bytes.
      return (3 * n + 1) / 2;
    case TIFFRowKind::YCbCr8:
    case TIFFRowKind::Generic:
      return 0;  // checked by their own conversions
    case TIFFRowKind::RGB8:
    case TIFFRowKind::RGB8Extra:
    case TIFFRowKind::Pal:
    case TIFFRowKind::GrayAlpha8:
    case TIFFRowKind::CMYK8:
      return spp * n;
  }
  // A kind the switch does not know asks for more than any row can hold, so RowHolds refuses it.
  return SIZE_MAX;
}

bool TIFFRowDecoder::ConvertRow(const uint8_t* s, size_t len, int32_t y, int32_t x0, int32_t w,
                                TIFFUnitScratch& sc) const {
  if (!RowHolds(len, BytesRead(w))) return false;
  uint8_t* line = bmp_.Scanline(y);
  // The x0 offset is already applied to mask and d24, but not to line, whose step depends on the
  // pixel format. The row functions must add x0 to line themselves.
  const Dest d{line, mask_ ? mask_->Scanline(y) + x0 : nullptr, line + size_t(x0) * 3, x0, w, sc};
  switch (kind_) {
    case TIFFRowKind::RGB8:
      RowRGB8(s, d);
      break;
    case TIFFRowKind::RGB8Extra:
      RowRGB8Extra(s, d);
      break;
    case TIFFRowKind::RGB16:
    case TIFFRowKind::RGBA16:
      RowRGB16(s, d);
      break;
    case TIFFRowKind::RGBF32:
      RowRGBF32(s, d);
      break;
    case TIFFRowKind::RGB555:
      RowRGB555(s, d);
      break;
    case TIFFRowKind::Pal1:
      RowPal1(s, d);
      break;
    case TIFFRowKind::PalAlpha8:
      RowPalAlpha8(s, d);
      break;
    case TIFFRowKind::Pal:
      RowPal(s, d);
      break;
    case TIFFRowKind::Gray8:
      RowGray8(s, d);
      break;
    case TIFFRowKind::GrayAlpha8:
      RowGrayAlpha8(s, d);
      break;
    case TIFFRowKind::Gray16:
      RowGray16(s, d);
      break;
    case TIFFRowKind::Gray12:
      RowGray12(s, d);
      break;
    case TIFFRowKind::GrayF32:
      RowGrayF32(s, d);
      break;
    case TIFFRowKind::Bilevel:
      RowBilevel(s, d);
      break;
    case TIFFRowKind::CMYK8:
      RowCMYK8(s, d);
      break;
    case TIFFRowKind::CMYK16:
      RowCMYK16(s, d);
      break;
    case TIFFRowKind::Lab8:
      if (fmt_ == ie24RGB) Convert(s, iecmsCIELab, d.d24, w);
      break;
    case TIFFRowKind::LogLuv:
      RowLogLuv(s, d);
      break;
    case TIFFRowKind::None:
    case TIFFRowKind::YCbCr8:
    case TIFFRowKind::Generic:
      break;  // nothing to convert, or converted by their own functions
  }
  return true;
}

namespace {

// A 16-bit log luminance: sign, then 256 steps per doubling from 2^-64.
double LogL16ToY(unsigned v) {
  const unsigned e = v & 0x7FFF;
  if (e == 0) return 0;
  // The half puts the result in the middle of its step. Code 0x4000 gives an exponent of 0.5 /
  // 256, so a luminance just above 1.
  const double y = std::exp2((e + 0.5) / 256 - 64);
  return (v & 0x8000) ? -y : y;
}

// Linear light to 8 bits with a gamma of 2 (how log-encoded pictures are shown by libtiff's RGBA reading).
uint8_t LogDisplay8(double v) {
  // A value of 0.25 gives 256 * 0.5 = 128. The test for 1 and above is needed because 256 would
  // not fit in a byte.
  return v <= 0 ? 0 : v >= 1 ? 255 : uint8_t(256 * std::sqrt(v));
}

}  // namespace

// Luminance alone is grey; with chromaticity (u', v' in 1/410 steps) it goes through XYZ to Rec. 709 RGB.
void TIFFRowDecoder::RowLogLuv(const uint8_t* s, const Dest& d) const {
  uint8_t* d24 = d.d24;
  if (c_.PhotometricInterpretation == 32844) {
    for (int32_t i = 0; i < d.w; ++i, s += 2, d24 += 3)
      d24[0] = d24[1] = d24[2] = LogDisplay8(LogL16ToY(unsigned(s[0]) << 8 | s[1]));
    return;
  }
  for (int32_t i = 0; i < d.w; ++i, s += 4, d24 += 3) {
    const double Y = LogL16ToY(unsigned(s[0]) << 8 | s[1]);
    // No light means black whatever the chromaticity says, and negative luminance is shown the
    // same way.
    if (Y <= 0) {
      d24[0] = d24[1] = d24[2] = 0;
      continue;
    }
    const double u = (s[2] + 0.5) / 410, v = (s[3] + 0.5) / 410;
    // Turns u', v' into the x, y chromaticity. Neither division can hit zero: v is at least 0.5 /
    // 410, and the denominator of q stays above 2 even for the largest v byte.
    const double q = 1 / (6 * u - 16 * v + 12), x = 9 * u * q, y = 4 * v * q;
    const double X = x / y * Y, Z = (1 - x - y) / y * Y;
    const double r = 2.690 * X - 1.276 * Y - 0.414 * Z;
    const double g = -1.022 * X + 1.978 * Y + 0.044 * Z;
    const double b = 0.061 * X - 0.224 * Y + 1.163 * Z;
    d24[0] = LogDisplay8(b), d24[1] = LogDisplay8(g), d24[2] = LogDisplay8(r);
  }
}

void TIFFRowDecoder::RowRGB8(const uint8_t* s, const Dest& d) const {
  uint8_t* d24 = d.d24;
  const int spp = c_.SamplesPerPixel;
  if (spp == 4 && c_.ExtraSamples >= 1 && d.mask) {
    if (associated_) {
      for (int32_t i = 0; i < d.w; ++i, s += 4, d24 += 3) {
        d24[0] = Unpremultiply8(s[2], s[3]), d24[1] = Unpremultiply8(s[1], s[3]),
        d24[2] = Unpremultiply8(s[0], s[3]);
        d.mask[i] = s[3];
      }
      return;
    }
    for (int32_t i = 0; i < d.w; ++i, s += 4, d24 += 3) {
      d24[0] = s[2], d24[1] = s[1], d24[2] = s[0];
      d.mask[i] = s[3];
    }
  } else if (spp == 3) {
    // Only rows of exactly three samples pass through the converter; the four-sample branches
    // reorder the bytes directly.
    Convert(s, iecmsRGB, d24, d.w);
  } else {
    for (int32_t i = 0; i < d.w; ++i, s += 4, d24 += 3) d24[0] = s[2], d24[1] = s[1], d24[2] = s[0];
  }
}

void TIFFRowDecoder::RowRGB8Extra(const uint8_t* s, const Dest& d) const {
  const int spp = c_.SamplesPerPixel;
  uint8_t* d24 = d.d24;
  uint8_t* m = d.mask;
  // Bounded by the declared extra samples, by those really present after the three colours, and by
  // the 10 entries of ExtraSamplesVal.
  const int extras = std::min({c_.ExtraSamplesCount, spp - 3, 10});
  bool useMask = false;
  // Types 1 and 2 are associated and unassociated alpha; extras of another type leave the mask and
  // the colour alone.
  for (int k = 0; k < extras; ++k) useMask |= c_.ExtraSamplesVal[k] == 1 || c_.ExtraSamplesVal[k] == 2;
  useMask = useMask && m;
  for (int32_t i = 0; i < d.w; ++i, s += spp, d24 += 3) {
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
          // If several extra samples are alpha, the last one stays in the mask.
          m[i] = uint8_t(a);
        }
      }
    }
    d24[0] = uint8_t(b), d24[1] = uint8_t(g), d24[2] = uint8_t(r);
  }
}

void TIFFRowDecoder::RowRGB16(const uint8_t* s, const Dest& d) const {
  const int32_t w = d.w;
  const uint8_t* src = s;
  if (kind_ == TIFFRowKind::RGBA16) {
    // Packs the pixels from 8 to 6 bytes, because the conversions below expect three samples per
    // pixel.
    uint8_t* t = d.sc.Tmp(size_t(w) * 6);
    if (associated_) {
      // Divided back in 16 bits, and stored again in the file's byte order for the conversions below.
      for (int32_t i = 0; i < w; ++i) {
        const uint8_t* p = s + size_t(i) * 8;
        const uint16_t a = Load16(p + 6, !be_);
        for (int k = 0; k < 3; ++k)
          Store16(t + size_t(i) * 6 + size_t(k) * 2, Unpremultiply16(Load16(p + k * 2, !be_), a), be_);
      }
    } else {
      for (int32_t i = 0; i < w; ++i) std::memcpy(t + size_t(i) * 6, s + size_t(i) * 8, 6);
    }
    // The fourth sample is the alpha the mask was made for.
    if (d.mask)
      for (int32_t i = 0; i < w; ++i) d.mask[i] = uint8_t(Load16(s + size_t(i) * 8 + 6, !be_) >> 8);
    src = t;
  }
  if (fmt_ == ie48RGB) {
    uint8_t* o = d.line + size_t(d.x0) * 6;
    for (int32_t i = 0; i < w * 3; ++i) {
      // Load16 yields the value in the processor's own order, which is how the 48-bit bitmap
      // stores it.
      uint16_t v = Load16(src + size_t(i) * 2, !be_);
      std::memcpy(o + size_t(i) * 2, &v, 2);
    }
  } else if (fmt_ == ie24RGB) {
    // The samples are still in file order, so the converter is told through the colour space
    // whether to swap them.
    Convert(src, be_ ? iecmsRGB48_SE : iecmsRGB48, d.d24, w);
  }
}

void TIFFRowDecoder::RowRGBF32(const uint8_t* s, const Dest& d) const {
  constexpr double kGamma = 0.4547069271758437;
  // After predictor 3 the samples are little-endian even in a big-endian file, so they must not be
  // swapped again.
  const bool swap = be_ && c_.Predictor != 3;
  if (fmt_ == ie48RGB) {
    uint16_t* o = reinterpret_cast<uint16_t*>(d.line) + size_t(d.x0) * 3;
    for (int32_t i = 0; i < d.w * 3; ++i) {
      // Linear light is gamma-encoded. std::max with 0.0 first removes negative values, which pow
      // could not raise to a fraction, and turns NaN into 0.
      double v = std::pow(std::max(0.0, double(LoadFloat(s + size_t(i) * 4, swap))), kGamma) * 65535.0;
      o[i] = v >= 65535 ? 65535 : v > 0 ? uint16_t(v) : 0;
    }
  } else if (fmt_ == ie24RGB) {
    uint8_t* d24 = d.d24;
    for (int32_t i = 0; i < d.w; ++i, d24 += 3) {
      for (int ch = 0; ch < 3; ++ch) {
        double v =
            std::pow(std::max(0.0, double(LoadFloat(s + (size_t(i) * 3 + size_t(ch)) * 4, swap))), kGamma);
        // Channel 0 is red and goes to byte 2. A linear 0.5 becomes about 0.7297 after the gamma,
        // and so 186.
        d24[2 - ch] = ClampByte(std::trunc(v * 255.0));
      }
    }
  }
}

void TIFFRowDecoder::RowRGB555(const uint8_t* s, const Dest& d) const {
  uint8_t* d24 = d.d24;
  for (int32_t i = 0; i < d.w; ++i, d24 += 3) {
    const uint16_t v = Load16(s + size_t(i) * 2, !be_);
    // The five bits move to the top of the byte and the low three stay 0, so the full value 31
    // becomes 248.
    d24[2] = uint8_t(((v >> 10) & 31) << 3);
    d24[1] = uint8_t(((v >> 5) & 31) << 3);
    d24[0] = uint8_t((v & 31) << 3);
  }
}

void TIFFRowDecoder::RowPal1(const uint8_t* s, const Dest& d) const {
  for (int32_t i = 0; i < d.w; ++i) {
    // The leftmost pixel is the highest bit: pixel 10 is in byte 1, shifted down by 5.
    const uint8_t idx = (s[i >> 3] >> (7 - (i & 7))) & 1;
    if (fmt_ == ie8p)
      d.line[d.x0 + i] = idx;
    else
      std::memcpy(d.d24 + size_t(i) * 3, &pal_[idx], 3);
  }
}

void TIFFRowDecoder::RowPalAlpha8(const uint8_t* s, const Dest& d) const {
  uint8_t* d24 = d.d24;
  for (int32_t i = 0; i < d.w; ++i, s += 2, d24 += 3) {
    // The index is a byte and pal_ covers all 256 values, so no range check is needed.
    std::memcpy(d24, &pal_[s[0]], 3);
    if (d.mask) d.mask[i] = s[1];
  }
}

// Only the first sample of each pixel is the index; further samples are stepped over. An ie8p
// bitmap takes the index itself, others the looked-up colour.
void TIFFRowDecoder::RowPal(const uint8_t* s, const Dest& d) const {
  const size_t spp = size_t(c_.SamplesPerPixel);
  if (fmt_ == ie8p) {
    for (int32_t i = 0; i < d.w; ++i) d.line[d.x0 + i] = s[size_t(i) * spp];
  } else {
    uint8_t* d24 = d.d24;
    for (int32_t i = 0; i < d.w; ++i, d24 += 3) std::memcpy(d24, &pal_[s[size_t(i) * spp]], 3);
  }
}

void TIFFRowDecoder::RowGray8(const uint8_t* s, const Dest& d) const {
  const bool inv = c_.PhotometricInterpretation == 0;
  const int32_t w = d.w;
  if (fmt_ == ie8g) {
    uint8_t* o = d.line + d.x0;
    // Photometric 0 stores white as 0, so the values are mirrored: 0 becomes 255.
    if (inv)
      for (int32_t i = 0; i < w; ++i) o[i] = uint8_t(255 - s[i]);
    else
      std::memcpy(o, s, size_t(w));
  } else {
    uint8_t* d24 = d.d24;
    for (int32_t i = 0; i < w; ++i, d24 += 3) {
      const uint8_t v = inv ? uint8_t(255 - s[i]) : s[i];
      d24[0] = d24[1] = d24[2] = v;
    }
  }
}

void TIFFRowDecoder::RowGrayAlpha8(const uint8_t* s, const Dest& d) const {
  const size_t spp = size_t(c_.SamplesPerPixel);
  const int32_t w = d.w;
  if (d.mask)
    for (int32_t i = 0; i < w; ++i) d.mask[i] = s[size_t(i) * spp + 1];
  if (c_.PhotometricInterpretation == 1) {
    // The converter wants grey bytes side by side, so the alpha and other extras are left out
    // first.
    uint8_t* t = d.sc.Tmp(size_t(w));
    if (associated_)
      for (int32_t i = 0; i < w; ++i) t[i] = Unpremultiply8(s[size_t(i) * spp], s[size_t(i) * spp + 1]);
    else
      for (int32_t i = 0; i < w; ++i) t[i] = s[size_t(i) * spp];
    Convert(t, iecmsGray8, d.d24, w);
  } else {
    uint8_t* d24 = d.d24;
    for (int32_t i = 0; i < w; ++i, d24 += 3) d24[0] = d24[1] = d24[2] = uint8_t(255 - s[size_t(i) * spp]);
  }
}

void TIFFRowDecoder::RowGray16(const uint8_t* s, const Dest& d) const {
  const size_t spp = size_t(c_.SamplesPerPixel);
  const bool pi1 = c_.PhotometricInterpretation == 1;
  // For signed samples, adding 0x8000 shifts the range to unsigned: -32768 becomes 0 and 0 becomes
  // 32768. The cast to 16 bits in the loop drops the carry.
  const uint16_t add = (pi1 && c_.SampleFormat == 2) ? 0x8000 : 0;
  uint16_t* d16 = fmt_ == ie16g ? reinterpret_cast<uint16_t*>(d.line) + d.x0 : nullptr;
  uint8_t* d24 = d.d24;
  for (int32_t i = 0; i < d.w; ++i) {
    uint16_t v = uint16_t(Load16(s + size_t(i) * spp * 2, !be_) + add);
    if (!pi1) v = uint16_t(~v);
    if (d16) {
      d16[i] = v;
    } else {
      // The clamp matters for a shift of 4, where values above 4095 would not fit in a byte.
      const uint8_t g = uint8_t(std::min(255, v >> grayShift_));
      d24[3 * i] = d24[3 * i + 1] = d24[3 * i + 2] = g;
    }
  }
}

void TIFFRowDecoder::RowGray12(const uint8_t* s, const Dest& d) const {
  uint16_t* d16 = fmt_ == ie16g ? reinterpret_cast<uint16_t*>(d.line) + d.x0 : nullptr;
  uint8_t* d24 = d.d24;
  for (int32_t i = 0; i < d.w; ++i) {
    const uint8_t* p = s + size_t(i / 2) * 3;
    // Bytes AB CD EF hold the samples ABC and DEF: an even pixel takes byte 0 and the high half of
    // byte 1, an odd one the low half of byte 1 and byte 2.
    const uint16_t v = (i & 1) ? uint16_t((p[1] & 15) << 8 | p[2]) : uint16_t(p[0] << 4 | p[1] >> 4);
    if (d16)
      d16[i] = uint16_t(v << 4);
    else
      d24[3 * i] = d24[3 * i + 1] = d24[3 * i + 2] = uint8_t(v >> 4);
  }
}

void TIFFRowDecoder::RowGrayF32(const uint8_t* s, const Dest& d) const {
  float* o = reinterpret_cast<float*>(d.line) + d.x0;
  const bool swap = be_ && c_.Predictor != 3;
  // Values are stored as they are, without the gamma and clamping of RowRGBF32, so the bitmap
  // keeps the full range of the file.
  for (int32_t i = 0; i < d.w; ++i) o[i] = LoadFloat(s + size_t(i) * 4, swap);
}

void TIFFRowDecoder::RowBilevel(const uint8_t* s, const Dest& d) const {
  uint8_t* line = d.line;
  const int32_t x0 = d.x0;
  uint8_t* o = line + x0 / 8;
  const size_t nbytes = (size_t(d.w) + 7) / 8;
  // On a byte boundary whole bytes can be copied. The bits after the last pixel are overwritten
  // too: 10 pixels write 16 bits, so a block to the right that starts within that byte must be
  // converted later.
  if ((x0 & 7) == 0) {
    if (invertBits_)
      for (size_t i = 0; i < nbytes; ++i) o[i] = uint8_t(~s[i]);
    else
      std::memcpy(o, s, nbytes);
    return;
  }
  for (int32_t i = 0; i < d.w; ++i) {
    // Comparing with invertBits_ flips the bit when it is set. Changing single bits keeps the
    // neighbouring block's pixels in a shared byte, but such blocks must not be converted at the
    // same time.
    bool bit = ((s[i >> 3] >> (7 - (i & 7))) & 1) != invertBits_;
    const int32_t x = x0 + i;
    if (bit)
      line[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else
      line[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  }
}

void TIFFRowDecoder::RowCMYK8(const uint8_t* s, const Dest& d) const {
  const int spp = c_.SamplesPerPixel;
  // An ieCMYK bitmap is filled in place; for 24 bits the inverted inks go to the scratch buffer
  // and are converted after the loop.
  uint8_t* o = fmt_ == ieCMYK ? d.line + size_t(d.x0) * 4 : d.sc.Tmp(size_t(d.w) * 4);
  for (int32_t i = 0; i < d.w; ++i, s += spp, o += 4) {
    o[0] = uint8_t(255 - s[0]), o[1] = uint8_t(255 - s[1]), o[2] = uint8_t(255 - s[2]),
    o[3] = uint8_t(255 - s[3]);
    if (spp >= 5 && d.mask && c_.ExtraSamples >= 1) d.mask[i] = s[4];
  }
  if (fmt_ == ie24RGB) Convert(d.sc.tmp.data(), iecmsCMYK, d.d24, d.w);
}

void TIFFRowDecoder::RowCMYK16(const uint8_t* s, const Dest& d) const {
  uint8_t* o = fmt_ == ieCMYK ? d.line + size_t(d.x0) * 4 : d.sc.Tmp(size_t(d.w) * 4);
  // Only the high byte of each sample is used, then inverted like the 8-bit inks: 0xFFFF, full
  // ink, becomes 0.
  for (int32_t i = 0; i < d.w * 4; ++i) o[i] = uint8_t(255 - (Load16(s + size_t(i) * 2, !be_) >> 8));
  if (fmt_ == ie24RGB) Convert(d.sc.tmp.data(), iecmsCMYK, d.d24, d.w);
}

}  // namespace lightbox
