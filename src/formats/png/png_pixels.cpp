#include "formats/png/png_pixels.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "streams/endian.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <smmintrin.h>
#endif

namespace lightbox {
namespace {

constexpr int kAdamX0[7] = {0, 4, 0, 2, 0, 1, 0}, kAdamY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kAdamDx[7] = {8, 8, 4, 4, 2, 2, 1}, kAdamDy[7] = {8, 8, 8, 4, 4, 2, 2};

int Channels(int colorType) {
  switch (colorType) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

struct Pass {
  uint32_t x0 = 0, y0 = 0, dx = 1, dy = 1, width = 0, rows = 0;
};

// The passes that hold pixels (an Adam7 pass of a small image may be empty and then has no rows at all).
int Passes(uint32_t w, uint32_t h, bool interlaced, Pass out[7]) {
  if (!interlaced) {
    out[0] = {0, 0, 1, 1, w, h};
    return w && h ? 1 : 0;
  }
  int n = 0;
  for (int p = 0; p < 7; ++p) {
    Pass q{uint32_t(kAdamX0[p]), uint32_t(kAdamY0[p]), uint32_t(kAdamDx[p]), uint32_t(kAdamDy[p]), 0, 0};
    q.width = w > q.x0 ? (w - q.x0 + q.dx - 1) / q.dx : 0;
    q.rows = h > q.y0 ? (h - q.y0 + q.dy - 1) / q.dy : 0;
    if (q.width && q.rows) out[n++] = q;
  }
  return n;
}

uint64_t RowBytes(uint64_t width, int bitDepth, int channels) {
  return (width * uint64_t(bitDepth) * uint64_t(channels) + 7) / 8;
}

#if defined(__SSE2__)
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
// Three bytes put together in a register: a three-byte copy through memory would stall the load that
// follows it (the store cannot be forwarded).
inline __m128i Load3(const uint8_t* p) {
  return _mm_cvtsi32_si128(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16));
}
// A pixel of three bytes read as four where the row has one more byte (the extra lane is never stored).
inline __m128i LoadPixel3(const uint8_t* p, const uint8_t* end) {
  return p + 4 <= end ? Load4(p) : Load3(p);
}
inline void Store4(uint8_t* p, __m128i x) {
  const int32_t v = _mm_cvtsi128_si32(x);
  std::memcpy(p, &v, 4);
}
inline void Store3(uint8_t* p, __m128i x) {
  const uint32_t v = uint32_t(_mm_cvtsi128_si32(x));
  const uint16_t lo = uint16_t(v);
  std::memcpy(p, &lo, 2);
  p[2] = uint8_t(v >> 16);
}

// Average and Paeth depend on the pixel to the left, so the vector work is across one pixel's bytes.
template <int kBpp>
void AverageSse2(uint8_t* row, const uint8_t* prev, size_t bytes) {
  __m128i a = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (size_t i = 0; i + kBpp <= bytes; i += kBpp) {
    const __m128i b = kBpp == 4 ? Load4(prev + i) : LoadPixel3(prev + i, prev + bytes);
    __m128i x = kBpp == 4 ? Load4(row + i) : LoadPixel3(row + i, row + bytes);
    // (a + b) >> 1 without overflow: the rounding-up average less the carried low bit.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    x = _mm_add_epi8(x, avg);
    if constexpr (kBpp == 4)
      Store4(row + i, x);
    else
      Store3(row + i, x);
    a = x;
  }
}

inline __m128i Abs16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}
inline __m128i Select(__m128i mask, __m128i t, __m128i e) {
  return _mm_or_si128(_mm_and_si128(mask, t), _mm_andnot_si128(mask, e));
}

template <int kBpp>
void PaethSse2(uint8_t* row, const uint8_t* prev, size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;  // left and upper-left, one sample per 16-bit lane
  for (size_t i = 0; i + kBpp <= bytes; i += kBpp) {
    const __m128i b =
        _mm_unpacklo_epi8(kBpp == 4 ? Load4(prev + i) : LoadPixel3(prev + i, prev + bytes), zero);
    __m128i x = _mm_unpacklo_epi8(kBpp == 4 ? Load4(row + i) : LoadPixel3(row + i, row + bytes), zero);
    __m128i pa = _mm_sub_epi16(b, c);  // |p - a| where p = a + b - c
    __m128i pb = _mm_sub_epi16(a, c);  // |p - b|
    __m128i pc = Abs16(_mm_add_epi16(pa, pb));
    pa = Abs16(pa);
    pb = Abs16(pb);
    const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // Ties go to a, then b, then c.
    const __m128i pred = Select(_mm_cmpeq_epi16(least, pa), a, Select(_mm_cmpeq_epi16(least, pb), b, c));
    x = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xff));
    const __m128i packed = _mm_packus_epi16(x, x);
    if constexpr (kBpp == 4)
      Store4(row + i, packed);
    else
      Store3(row + i, packed);
    a = x;
    c = b;
  }
}

// The same with SSSE3's absolute value and SSE4.1's blend, which shorten the chain through the left pixel
// by about a quarter; picked at run time.
template <int kBpp>
[[gnu::target("sse4.1")]] void PaethSse41(uint8_t* row, const uint8_t* prev, size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;
  for (size_t i = 0; i + kBpp <= bytes; i += kBpp) {
    const __m128i b =
        _mm_unpacklo_epi8(kBpp == 4 ? Load4(prev + i) : LoadPixel3(prev + i, prev + bytes), zero);
    const __m128i raw =
        _mm_unpacklo_epi8(kBpp == 4 ? Load4(row + i) : LoadPixel3(row + i, row + bytes), zero);
    const __m128i d = _mm_sub_epi16(b, c);  // independent of the left pixel
    const __m128i pa = _mm_abs_epi16(d);
    const __m128i t = _mm_sub_epi16(a, c);
    const __m128i pb = _mm_abs_epi16(t);
    const __m128i pc = _mm_abs_epi16(_mm_add_epi16(t, d));
    const __m128i bc = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
    const __m128i pred = _mm_blendv_epi8(a, bc, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
    // Both have zero high bytes, so a byte add is the sum modulo 256 in each 16-bit lane.
    const __m128i x = _mm_add_epi8(raw, pred);
    const __m128i packed = _mm_packus_epi16(x, x);
    if constexpr (kBpp == 4)
      Store4(row + i, packed);
    else
      Store3(row + i, packed);
    a = x;
    c = b;
  }
}

bool HasSse41() {
  static const bool has = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  return has;
}
#endif

inline uint8_t PaethPredict(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Colour tables indexed by every byte value: entries past the palette are black and opaque, as libpng
// expands them.
struct Tables {
  TRGB pal[256];
  uint8_t alpha[256];
};

void ConvertRow(const PngPixelSource& src, const Tables& t, const uint8_t* s, const Pass& p, uint8_t* bgr,
                uint8_t* alpha) {
  const uint32_t n = p.width;
  const size_t step = p.dx;
  uint8_t* d = bgr + size_t(p.x0) * 3;
  uint8_t* a = alpha ? alpha + p.x0 : nullptr;
  const bool wide = src.bitDepth == 16;  // libpng's strip keeps the high byte
  switch (src.colorType) {
    case 2:
      if (!wide) {
        for (uint32_t x = 0; x < n; ++x, s += 3, d += 3 * step) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
      } else {
        for (uint32_t x = 0; x < n; ++x, s += 6, d += 3 * step) {
          d[0] = s[4];
          d[1] = s[2];
          d[2] = s[0];
        }
      }
      break;
    case 6: {
      const size_t sb = wide ? 8 : 4, k = wide ? 2 : 1;
      for (uint32_t x = 0; x < n; ++x, s += sb, d += 3 * step, a += step) {
        d[0] = s[2 * k];
        d[1] = s[k];
        d[2] = s[0];
        *a = s[3 * k];
      }
      break;
    }
    case 0: {
      const size_t sb = wide ? 2 : 1;
      for (uint32_t x = 0; x < n; ++x, s += sb, d += 3 * step) d[0] = d[1] = d[2] = s[0];
      break;
    }
    case 4: {
      const size_t sb = wide ? 4 : 2, k = wide ? 2 : 1;
      for (uint32_t x = 0; x < n; ++x, s += sb, d += 3 * step, a += step) {
        d[0] = d[1] = d[2] = s[0];
        *a = s[k];
      }
      break;
    }
    case 3:
      for (uint32_t x = 0; x < n; ++x, ++s, d += 3 * step) {
        const TRGB& c = t.pal[*s];
        d[0] = c.b;
        d[1] = c.g;
        d[2] = c.r;
        if (a) {
          *a = t.alpha[*s];
          a += step;
        }
      }
      break;
  }
}

// Reads the run of IDAT chunks after the signature, checking each chunk's CRC. False when the data is not
// clean (a short file, a bad CRC, a broken chunk length): libpng then decides what such a file yields.
bool ReadImageData(TStream& s, int64_t signaturePos, std::vector<uint8_t>& out) {
  const int64_t size = s.Size();
  int64_t pos = signaturePos + 8;
  struct Chunk {
    int64_t pos;
    uint32_t len;
  };
  std::vector<Chunk> chunks;
  uint64_t total = 0;
  uint8_t h[8];
  while (true) {
    // The image data may end the file (a missing IEND costs nothing once the rows are complete).
    if (pos + 12 > size) {
      if (chunks.empty()) return false;
      break;
    }
    s.SetPosition(pos);
    if (s.Read(h, 8) != 8) return false;
    const uint32_t len = LoadBE32(h);
    if (len > 0x7fffffffu || int64_t(len) + 12 > size - pos) return false;
    const bool idat = std::memcmp(h + 4, "IDAT", 4) == 0;
    if (!idat && !chunks.empty()) break;
    if (std::memcmp(h + 4, "IEND", 4) == 0) return false;
    if (idat) {
      chunks.push_back({pos, len});
      total += len;
    }
    pos += 12 + int64_t(len);
  }
  out.resize(size_t(total));
  size_t at = 0;
  for (const Chunk& c : chunks) {
    s.SetPosition(c.pos + 4);
    uint8_t type[4];
    if (s.Read(type, 4) != 4) return false;
    if (c.len && s.Read(out.data() + at, c.len) != int64_t(c.len)) return false;
    uint8_t crc[4];
    if (s.Read(crc, 4) != 4) return false;
    uint32_t sum = libdeflate_crc32(0, type, 4);
    sum = libdeflate_crc32(sum, out.data() + at, c.len);
    if (sum != LoadBE32(crc)) return false;
    at += c.len;
  }
  return true;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool PngUnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t bytes, size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      return true;
    case 2:
      if (prev)
        for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return true;
    case 3:
      if (!prev) {
        for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + (row[i - bpp] >> 1));
        return true;
      }
#if defined(__SSE2__)
      if (bpp == 4) return AverageSse2<4>(row, prev, bytes), true;
      if (bpp == 3) return AverageSse2<3>(row, prev, bytes), true;
#endif
      for (size_t i = 0; i < bpp && i < bytes; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      if (!prev) {  // Paeth against a zero row is Sub
        for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
      }
#if defined(__SSE2__)
      if (bpp == 4)
        return (HasSse41() ? PaethSse41<4>(row, prev, bytes) : PaethSse2<4>(row, prev, bytes)), true;
      if (bpp == 3)
        return (HasSse41() ? PaethSse41<3>(row, prev, bytes) : PaethSse2<3>(row, prev, bytes)), true;
#endif
      for (size_t i = 0; i < bpp && i < bytes; ++i) row[i] = uint8_t(row[i] + prev[i]);
      for (size_t i = bpp; i < bytes; ++i)
        row[i] = uint8_t(row[i] + PaethPredict(row[i - bpp], prev[i], prev[i - bpp]));
      return true;
    default:
      return false;
  }
}

uint64_t PngDecodedBytes(uint32_t width, uint32_t height, int bitDepth, int channels, bool interlaced) {
  Pass passes[7];
  const int n = Passes(width, height, interlaced, passes);
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) total += (RowBytes(passes[i].width, bitDepth, channels) + 1) * passes[i].rows;
  if (total > uint64_t(SIZE_MAX / 2)) return 0;
  return total;
}

bool PngPixelPathHandles(const PngPixelSource& src) {
  if (src.bitDepth != 8 && src.bitDepth != 16) return false;
  if (src.colorType == 3) return src.bitDepth == 8;
  if (src.colorType == 0 || src.colorType == 2) return !src.hasTrns;
  return src.colorType == 4 || src.colorType == 6;
}

bool InflatePngImageData(TStream& stream, int64_t signaturePos, const PngPixelSource& src,
                         PngImageData& out) {
  if (!PngPixelPathHandles(src)) return false;
  const int channels = Channels(src.colorType);
  const uint64_t decodedBytes =
      PngDecodedBytes(src.width, src.height, src.bitDepth, channels, src.interlaced);
  if (decodedBytes == 0) return false;
  const int64_t keep = stream.Position();
  try {
    std::vector<uint8_t> compressed;
    const bool read = ReadImageData(stream, signaturePos, compressed);
    stream.SetPosition(keep);
    if (!read) return false;
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> dec(libdeflate_alloc_decompressor());
    if (!dec) return false;
    // Not zeroed: the inflate writes every byte or the buffer is dropped.
    out.size = size_t(decodedBytes);
    out.bytes = std::make_unique_for_overwrite<uint8_t[]>(out.size);
    // Exactly the decoded size, or libpng's path decides what a short or overlong stream yields.
    if (libdeflate_zlib_decompress(dec.get(), compressed.data(), compressed.size(), out.bytes.get(), out.size,
                                   nullptr) != LIBDEFLATE_SUCCESS) {
      out = {};
      return false;
    }
  } catch (const EReadError&) {
    stream.SetPosition(keep);
    out = {};
    return false;
  } catch (const std::bad_alloc&) {
    out = {};
    return false;
  }
  Pass passes[7];
  const int passCount = Passes(src.width, src.height, src.interlaced, passes);
  size_t at = 0;
  for (int p = 0; p < passCount; ++p) {
    const size_t stride = size_t(RowBytes(passes[p].width, src.bitDepth, channels)) + 1;
    for (uint32_t r = 0; r < passes[p].rows; ++r, at += stride)
      if (out.bytes[at] > 4) {
        out = {};
        return false;
      }
  }
  return true;
}

bool WritePngPixels(PngImageData& data, const PngPixelSource& src, TIEBitmap& bmp, TIEBitmap* alpha,
                    TProgressRec& progress) {
  const int channels = Channels(src.colorType);
  Pass passes[7];
  const int passCount = Passes(src.width, src.height, src.interlaced, passes);
  const size_t bpp = size_t((src.bitDepth * channels + 7) / 8);
  Tables t;
  for (int i = 0; i < 256; ++i) {
    t.pal[i] = i < int(src.palette.size()) ? src.palette[size_t(i)] : TRGB{};
    t.alpha[i] = i < int(src.paletteAlpha.size()) ? src.paletteAlpha[size_t(i)] : 255;
  }
  uint32_t totalRows = 0;
  for (int p = 0; p < passCount; ++p) totalRows += passes[p].rows;
  progress.per1 = 100.0 / double(totalRows ? totalRows : 1);
  progress.val = 0;
  int32_t last = -99;
  uint8_t* at = data.bytes.get();
  for (int p = 0; p < passCount; ++p) {
    const Pass& q = passes[p];
    const size_t bytes = size_t(RowBytes(q.width, src.bitDepth, channels));
    const uint8_t* prev = nullptr;
    for (uint32_t r = 0; r < q.rows; ++r) {
      uint8_t* row = at + 1;
      PngUnfilterRow(at[0], row, prev, bytes, bpp);
      const int32_t y = int32_t(q.y0 + r * q.dy);
      ConvertRow(src, t, row, q, bmp.Scanline(y), alpha ? alpha->Scanline(y) : nullptr);
      prev = row;
      at += bytes + 1;
      ++progress.val;
      if (!ReportProgress(progress, int32_t(progress.val * progress.per1), last)) return false;
    }
  }
  return true;
}

}  // namespace lightbox
