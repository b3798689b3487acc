#include "formats/pnm/pnm_reader.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/data_claim.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/byte_source.h"
#include "streams/endian.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

constexpr uint32_t kWBMPMaxSide = 10000000;

bool IsAlnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Decimal value of a token, or def when it is not a number that fits.
int64_t ToIntDef(const std::string& s, int64_t def) {
  if (s.empty() || s.size() > 10) return def;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? def : v;
}

// Header tokens: runs of letters and digits; the one character that ends a token is consumed with it. A
// "#" met between tokens (or ending one) starts a comment that runs to the end of the line.
class TokenReader {
 public:
  explicit TokenReader(ByteSource& src) : src_(src) {}

  // False at the end of the stream. Comments come back with isComment set and their text trimmed.
  bool Next(std::string& token, bool& isComment) {
    token.clear();
    int c = pendingComment_ ? '#' : src_.Get();
    pendingComment_ = false;
    while (c >= 0 && c != '#' && !IsAlnum(c)) c = src_.Get();
    if (c < 0) return false;
    if (c == '#') {
      isComment = true;
      for (c = src_.Get(); c >= 0 && c != '\n' && c != '\r'; c = src_.Get()) token.push_back(char(c));
      token = Trim(token);
      return true;
    }
    isComment = false;
    for (; c >= 0 && IsAlnum(c); c = src_.Get()) token.push_back(char(c));
    pendingComment_ = c == '#';
    return true;
  }
  // The raster starts after the character that ended the last header token.
  void EndHeader() { pendingComment_ = false; }

  // Next sample of a plain raster (comments skipped, non-numbers 0); false at the end of the stream.
  bool NextSample(uint32_t& v) {
    std::string tok;
    bool comment = false;
    do {
      if (!Next(tok, comment)) return false;
    } while (comment);
    int64_t n = ToIntDef(tok, 0);
    v = uint32_t(n);
    return true;
  }

 private:
  ByteSource& src_;
  bool pendingComment_ = false;
};

// trunc(v / maxval * scale) for v in 0..maxval, saturated beyond.
uint32_t Scale(uint32_t v, uint32_t maxval, uint32_t scale) {
  if (v >= maxval) return scale;
  return uint32_t(uint64_t(v) * scale / maxval);
}

// Red-green-blue pixels to blue-green-red ones; d may equal s.
void SwapRedBlueScalar(uint8_t* d, const uint8_t* s, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, d += 3, s += 3) {
    const uint8_t r = s[0];
    d[1] = s[1];
    d[0] = s[2];
    d[2] = r;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Byte shuffles that build each of three output vectors (16 pixels, 48 bytes) from the three input
// vectors; -128 selects zero.
struct SwapMasks {
  alignas(16) int8_t m[3][3][16];
};
constexpr SwapMasks MakeSwapMasks() {
  SwapMasks t{};
  for (int out = 0; out < 3; ++out)
    for (int in = 0; in < 3; ++in)
      for (int i = 0; i < 16; ++i) {
        const int o = 16 * out + i;
        const int from = o % 3 == 0 ? o + 2 : o % 3 == 2 ? o - 2 : o;
        t.m[out][in][i] = from / 16 == in ? int8_t(from % 16) : int8_t(-128);
      }
  return t;
}
constexpr SwapMasks kSwapMasks = MakeSwapMasks();

// Loads a whole 48-byte block before storing it, so it also works in place without store-to-load stalls.
__attribute__((target("ssse3"))) void SwapRedBlueSsse3(uint8_t* d, const uint8_t* s, size_t pixels) {
  auto mask = [](int out, int in) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSwapMasks.m[out][in]));
  };
  const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2),
                m21 = mask(2, 1), m22 = mask(2, 2);
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i* src = reinterpret_cast<const __m128i*>(s + 3 * i);
    const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1), c = _mm_loadu_si128(src + 2);
    const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01));
    const __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                    _mm_shuffle_epi8(c, m12));
    const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22));
    __m128i* dst = reinterpret_cast<__m128i*>(d + 3 * i);
    _mm_storeu_si128(dst, o0);
    _mm_storeu_si128(dst + 1, o1);
    _mm_storeu_si128(dst + 2, o2);
  }
  SwapRedBlueScalar(d + 3 * i, s + 3 * i, pixels - i);
}
#endif

void SwapRedBlue(uint8_t* d, const uint8_t* s, size_t pixels) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return SwapRedBlueSsse3(d, s, pixels);
#endif
  SwapRedBlueScalar(d, s, pixels);
}

// Hands a row's pixels of `size` file bytes each to put(first, bytes, count), straight from the read
// buffer (64 KiB reads, no intermediate copy). Answers how many pixels there were data for; a pixel cut by
// the end of the data is passed with zeros for its missing bytes and counted.
template <class Put>
size_t ForEachPixelRun(ByteSource& src, size_t pixels, size_t size, Put&& put) {
  size_t done = 0;
  while (done < pixels) {
    const uint8_t* p = nullptr;
    const size_t avail = src.Buffered(p);
    if (avail == 0) break;
    const size_t k = std::min(avail / size, pixels - done);
    if (k == 0) {  // a pixel split across two reads
      uint8_t px[8];
      const bool whole = src.ReadOrZero(px, size);
      put(done, px, size_t(1));
      ++done;
      if (!whole) break;
      continue;
    }
    put(done, p, k);
    src.Consume(k * size);
    done += k;
  }
  return done;
}

class RowProgress {
 public:
  RowProgress(TProgressRec& p, int32_t height) : p_(p), h_(height) {}
  // These readers report but do not stop early.
  void Done(int32_t rowsDone) { ReportProgress(p_, int32_t(int64_t(rowsDone) * 100 / h_), last_); }

 private:
  TProgressRec& p_;
  int32_t h_;
  int32_t last_ = -99;
};

// Rows a short stream did not reach are left black rather than holding stale memory.
void ClearRows(TIEBitmap& bmp, int32_t from) {
  for (int32_t y = from; y < bmp.Height(); ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLen()));
}

void DecodeP1(ByteSource& src, TIEBitmap& bmp, RowProgress& prog) {
  const int32_t w = bmp.Width(), h = bmp.Height();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bmp.Scanline(y);
    std::memset(row, 0, size_t(bmp.RowLen()));
    int32_t x = 0;
    while (x < w) {
      const int c = src.Get();
      if (c < 0) return ClearRows(bmp, y + 1);
      if (c == '0') {
        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        ++x;
      } else if (c == '1') {
        ++x;
      }
    }
    prog.Done(y + 1);
  }
}

void DecodePlain(TokenReader& tok, TIEBitmap& bmp, uint32_t maxval, int samples, RowProgress& prog) {
  const int32_t w = bmp.Width(), h = bmp.Height();
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      uint32_t v[3];
      for (int s = 0; s < samples; ++s) {
        if (!tok.NextSample(v[s])) {
          std::memset(static_cast<void*>(row + x), 0, size_t(w - x) * sizeof(TRGB));
          return ClearRows(bmp, y + 1);
        }
        v[s] = Scale(v[s], maxval, 255);
      }
      row[x] = samples == 1 ? TRGB{uint8_t(v[0]), uint8_t(v[0]), uint8_t(v[0])}
                            : CreateRGB(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
    }
    prog.Done(y + 1);
  }
}

enum class Kind { kP4, kGray8, kGray16Native, kGray16, kRGB8, kRGB16Native, kRGB16 };

// Gray g into three channels: one 4-byte store per pixel, the fourth byte being overwritten by the next
// pixel; the last pixel of a row is written bytewise.
inline void PutGray3(uint8_t* d, size_t n, const uint8_t* gray) {
  if (n == 0) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t v = uint32_t(gray[i]) * 0x010101u;
    std::memcpy(d + 3 * i, &v, 4);
  }
  d[3 * (n - 1)] = d[3 * (n - 1) + 1] = d[3 * (n - 1) + 2] = gray[n - 1];
}

void DecodeBinary(ByteSource& src, TIEBitmap& bmp, Kind kind, uint32_t maxval, RowProgress& prog) {
  const int32_t w = bmp.Width(), h = bmp.Height();
  const size_t pixels = size_t(w);
  // Scaling tables: trunc(v / maxval * 255) for 8-bit output, * 65535 for 16-bit output.
  std::vector<uint8_t> lut8;
  std::vector<uint16_t> lut16;
  if (kind == Kind::kGray8 || (kind == Kind::kGray16 && maxval != 65535)) {
    const uint32_t n = kind == Kind::kGray8 ? 256 : 65536;
    lut8.resize(n);
    for (uint32_t v = 0; v < n; ++v) lut8[v] = uint8_t(Scale(v, maxval, 255));
  } else if (kind == Kind::kGray16Native && maxval != 65535) {
    lut16.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v) lut16[v] = uint16_t(Scale(v, maxval, 65535));
  }
  std::vector<uint8_t> gray(kind == Kind::kGray8 || kind == Kind::kGray16 ? pixels : 0);

  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bmp.Scanline(y);
    size_t got = 0, outBytes = 3;
    switch (kind) {
      case Kind::kP4: {
        const size_t n = (pixels + 7) / 8;
        const size_t m = src.Read(row, n);
        for (size_t i = 0; i < m; ++i) row[i] = uint8_t(~row[i]);  // 1 = black in the file
        std::memset(row + m, 0, n - m);
        got = m == n ? pixels : 0;
        outBytes = 0;
        break;
      }
      case Kind::kRGB8: {
        // Large rows are read straight into the bitmap and swapped there while they are in cache.
        const size_t m = src.Read(row, 3 * pixels);
        std::memset(row + m, 0, 3 * pixels - m);
        SwapRedBlue(row, row, pixels);
        got = m == 3 * pixels ? pixels : (m + 2) / 3;
        break;
      }
      case Kind::kGray8:
        got = ForEachPixelRun(src, pixels, 1, [&](size_t at, const uint8_t* s, size_t k) {
          for (size_t i = 0; i < k; ++i) gray[at + i] = lut8[s[i]];
        });
        PutGray3(row, got, gray.data());
        break;
      case Kind::kGray16:
        got = ForEachPixelRun(src, pixels, 2, [&](size_t at, const uint8_t* s, size_t k) {
          uint8_t* g = gray.data() + at;
          if (maxval == 65535) {  // v * 255 / 65535 is v / 257: no table, and the loop vectorises
            for (size_t i = 0; i < k; ++i) g[i] = uint8_t(uint32_t(LoadBE16(s + 2 * i)) / 257u);
          } else {
            for (size_t i = 0; i < k; ++i) g[i] = lut8[LoadBE16(s + 2 * i)];
          }
        });
        PutGray3(row, got, gray.data());
        break;
      case Kind::kGray16Native: {
        uint16_t* d = reinterpret_cast<uint16_t*>(row);
        outBytes = 2;
        got = ForEachPixelRun(src, pixels, 2, [&](size_t at, const uint8_t* s, size_t k) {
          if (lut16.empty()) {
            for (size_t i = 0; i < k; ++i) d[at + i] = LoadBE16(s + 2 * i);
          } else {
            for (size_t i = 0; i < k; ++i) d[at + i] = lut16[LoadBE16(s + 2 * i)];
          }
        });
        break;
      }
      case Kind::kRGB16Native: {
        uint16_t* d = reinterpret_cast<uint16_t*>(row);  // red, green, blue words
        outBytes = 6;
        got = ForEachPixelRun(src, pixels, 6, [&](size_t at, const uint8_t* s, size_t k) {
          for (size_t i = 0; i < 3 * k; ++i) d[3 * at + i] = LoadBE16(s + 2 * i);
        });
        break;
      }
      case Kind::kRGB16:
        got = ForEachPixelRun(src, pixels, 6, [&](size_t at, const uint8_t* s, size_t k) {
          uint8_t* d = row + 3 * at;
          for (size_t i = 0; i < k; ++i, s += 6, d += 3) {
            d[0] = s[4];
            d[1] = s[2];
            d[2] = s[0];
          }
        });
        break;
    }
    if (got < pixels) {
      if (outBytes) std::memset(row + outBytes * got, 0, outBytes * (pixels - got));
      return ClearRows(bmp, y + 1);
    }
    prog.Done(y + 1);
  }
}

// Bytes left for the raster: what the source holds buffered and what the stream has beyond it.
int64_t RasterBytesLeft(ByteSource& src, TStream& stream) {
  const uint8_t* p = nullptr;
  const int64_t buffered = int64_t(src.Buffered(p));
  return buffered + std::max<int64_t>(stream.Size() - stream.Position(), 0);
}

// Before allocating: fails the load when no raster byte is left, or when the image is far larger than the
// rest of the file can fill (`needed` and `producible` in the same unit).
bool CheckClaim(int64_t width, int64_t height, int64_t available, int64_t needed, int64_t producible,
                int64_t imageBytes, TProgressRec& progress) {
  if (!FitsPixelLimit(progress, width, height))
    return SetAborting(progress, "the image is larger than the pixel limit"), false;
  if (available == 0) return SetAborting(progress, "the file holds no pixel data"), false;
  if (!ClaimIsBacked(needed, producible, imageBytes))
    return SetAborting(progress, kUnbackedClaimReason), false;
  return true;
}

int64_t BytesPerPixelOf(TIEPixelFormat format) {
  switch (format) {
    case ie16g:
      return 2;
    case ie48RGB:
      return 6;
    default:
      return 3;
  }
}

void ReadPXM(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool paramsOnly) {
  params.PXM_Comments.clear();
  ByteSource src(stream);
  TokenReader tokens(src);
  std::string magic, tok;
  int64_t width = -1, height = -1, maxval = -1;
  int field = 0;
  bool comment = false;
  while (tokens.Next(tok, comment)) {
    if (comment) {
      params.PXM_Comments.push_back(tok);
      continue;
    }
    if (field == 0) {
      magic = tok;
      if (magic == "P1" || magic == "P4") maxval = 1;
    } else if (field == 1) {
      width = ToIntDef(tok, -1);
    } else if (field == 2) {
      height = ToIntDef(tok, -1);
    } else {
      maxval = ToIntDef(tok, -1);
    }
    ++field;
    if (field == 3 && (magic == "P1" || magic == "P4")) break;
    if (field == 4) break;
  }
  tokens.EndHeader();
  if (width <= 0 || height <= 0) {
    SetAborting(progress, "the PNM header gives no valid size");
    return;
  }

  params.FreeColorMap();
  params.Width = params.OriginalWidth = int32_t(width);
  params.Height = params.OriginalHeight = int32_t(height);
  params.UpdateDpi(0, 0);
  params.SetImageCount(1);

  // A maxval of 0 (or none) cannot scale anything.
  const bool maxOk = maxval >= 1;
  const bool native = params.NativePixelFormat;
  enum { kP1, kPlainGray, kPlainRGB, kBinary, kBad } mode = kBad;
  Kind kind = Kind::kP4;
  TIEPixelFormat format = ie24RGB;
  int bps = 8, spp = 1;
  if (magic == "P1") {
    mode = kP1, bps = 1, format = ie1g;
  } else if (magic == "P2" && maxOk) {
    mode = kPlainGray;
  } else if (magic == "P3" && maxOk) {
    mode = kPlainRGB, spp = 3;
  } else if (magic == "P4") {
    mode = kBinary, kind = Kind::kP4, bps = 1, format = ie1g;
  } else if (magic == "P5" && maxOk && maxval < 256) {
    mode = kBinary, kind = Kind::kGray8;
  } else if (magic == "P5" && maxval >= 256 && maxval <= 65535) {
    mode = kBinary, bps = 16, kind = native ? Kind::kGray16Native : Kind::kGray16;
    format = native ? ie16g : ie24RGB;
  } else if (magic == "P6" && maxOk && maxval < 256) {
    mode = kBinary, kind = Kind::kRGB8, spp = 3;
  } else if (magic == "P6" && maxval >= 256 && maxval <= 65535) {
    mode = kBinary, bps = 16, spp = 3, kind = native ? Kind::kRGB16Native : Kind::kRGB16;
    format = native ? ie48RGB : ie24RGB;
  }
  if (mode == kBad) {
    SetAborting(progress, "unsupported PNM kind or maximum value");
    return;
  }
  params.BitsPerSample = bps;
  params.SamplesPerPixel = spp;
  if (paramsOnly) return;

  // What the rest of the file can fill: binary rasters byte for byte, P1 a character per pixel, P2 and P3
  // a digit and a separator per sample.
  const int64_t available = RasterBytesLeft(src, stream);
  const int64_t pixels = SaturatingMul(width, height);
  const int64_t imageBytes = format == ie1g ? SaturatingMul((width + 7) / 8, height)
                                            : SaturatingMul(pixels, BytesPerPixelOf(format));
  int64_t needed = 0, producible = available;
  if (mode == kP1) {
    needed = pixels;
  } else if (mode == kPlainGray || mode == kPlainRGB) {
    needed = SaturatingMul(pixels, spp), producible = (available + 1) / 2;
  } else if (kind == Kind::kP4) {
    needed = imageBytes;
  } else {
    needed = SaturatingMul(pixels, int64_t(spp) * (bps / 8));
  }
  if (!CheckClaim(width, height, available, needed, producible, imageBytes, progress)) return;
  if (!bitmap || !bitmap->Allocate(int32_t(width), int32_t(height), format, -1, 255)) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }

  RowProgress prog(progress, int32_t(height));
  switch (mode) {
    case kP1:
      DecodeP1(src, *bitmap, prog);
      break;
    case kPlainGray:
      DecodePlain(tokens, *bitmap, uint32_t(maxval), 1, prog);
      break;
    case kPlainRGB:
      DecodePlain(tokens, *bitmap, uint32_t(maxval), 3, prog);
      break;
    case kBinary:
      DecodeBinary(src, *bitmap, kind, uint32_t(maxval), prog);
      break;
    case kBad:
      break;
  }
}

// A multi-byte integer: up to 4 bytes of 7 bits, most significant group first. -1 when the data ends.
int64_t ReadMultiByte(ByteSource& src) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = src.Get();
    if (c < 0) return -1;
    v = (v << 7) | uint32_t(c & 127);
    if (!(c & 128)) break;
  }
  return v;
}

void ReadWBMP(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
              bool paramsOnly) {
  ByteSource src(stream);
  const int64_t type = ReadMultiByte(src);
  const int64_t fixed = ReadMultiByte(src);
  const int64_t width = ReadMultiByte(src);
  const int64_t height = ReadMultiByte(src);
  if (type != 0 || fixed != 0 || width <= 0 || height <= 0 || width > kWBMPMaxSide || height > kWBMPMaxSide) {
    SetAborting(progress,
                type != 0 || fixed != 0 ? "not a type 0 WBMP" : "the WBMP header gives no valid size");
    return;
  }
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Width = params.OriginalWidth = int32_t(width);
  params.Height = params.OriginalHeight = int32_t(height);
  params.UpdateDpi(0, 0);
  params.SetImageCount(1);
  params.FreeColorMap();
  if (paramsOnly) return;
  const size_t rowBytes = (size_t(width) + 7) / 8;
  const int64_t available = RasterBytesLeft(src, stream);
  const int64_t imageBytes = SaturatingMul(int64_t(rowBytes), height);
  if (!CheckClaim(width, height, available, imageBytes, available, imageBytes, progress)) return;
  if (!bitmap || !bitmap->Allocate(int32_t(width), int32_t(height), ie1g, -1, 255)) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  RowProgress prog(progress, int32_t(height));
  for (int32_t y = 0; y < int32_t(height); ++y) {
    if (!src.ReadOrZero(bitmap->Scanline(y), rowBytes)) return ClearRows(*bitmap, y + 1);
    prog.Done(y + 1);
  }
}

}  // namespace

void ReadPXMStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly) {
  ReadPXM(Stream, Bitmap, IOParams, Progress, ParamsOnly);
}

void ReadWBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool ParamsOnly) {
  ReadWBMP(Stream, Bitmap, IOParams, Progress, ParamsOnly);
}

}  // namespace lightbox
