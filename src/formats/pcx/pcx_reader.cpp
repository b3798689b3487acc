#include "formats/pcx/pcx_reader.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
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

constexpr uint32_t kDCXSignature = 987654321;
constexpr int kDCXMaxPages = 1024;

struct PcxHeader {
  uint8_t manufacturer, version, encoding, bitsPerPixel;
  int32_t width, height;
  uint16_t hdpi, vdpi;
  TRGB palette16[16];
  uint8_t planes;
  uint16_t bytesPerLine;
};

PcxHeader ParseHeader(const uint8_t* h) {
  PcxHeader r{};
  r.manufacturer = h[0];
  r.version = h[1];
  r.encoding = h[2];
  r.bitsPerPixel = h[3];
  r.width = int32_t(LoadLE16(h + 8)) - int32_t(LoadLE16(h + 4)) + 1;
  r.height = int32_t(LoadLE16(h + 10)) - int32_t(LoadLE16(h + 6)) + 1;
  r.hdpi = LoadLE16(h + 12);
  r.vdpi = LoadLE16(h + 14);
  for (int i = 0; i < 16; ++i) r.palette16[i] = CreateRGB(h[16 + 3 * i], h[17 + 3 * i], h[18 + 3 * i]);
  r.planes = h[65];
  r.bytesPerLine = LoadLE16(h + 66);
  return r;
}

// Produces scan lines from raw or run-length data. A run that does not fit in a line carries over to the
// next one; bytes past the end of the data are zeros.
class ScanLineDecoder {
 public:
  ScanLineDecoder(ByteSource& src, bool rle) : src_(src), rle_(rle) {}

  void Decode(uint8_t* dst, size_t n) {
    if (!rle_) {
      src_.ReadOrZero(dst, n);
      return;
    }
    size_t pos = 0;
    while (pos < n) {
      if (run_ > 0) {
        const size_t k = std::min<size_t>(run_, n - pos);
        std::memset(dst + pos, runValue_, k);
        pos += k;
        run_ -= uint32_t(k);
        continue;
      }
      const uint8_t* p = nullptr;
      const size_t avail = src_.Buffered(p);
      if (avail == 0) {  // bytes past the end of the data count as 0
        std::memset(dst + pos, 0, n - pos);
        return;
      }
      // Work from the buffer until the line is full or the buffer runs dry; a run that does not fit is
      // left in run_ for the next line.
      const uint8_t* q = p;
      const uint8_t* const e = p + avail;
      // Away from the line end and the buffer end, each code writes 8 bytes of which the first
      // 1..8 count: no branch on literal versus run, which photo-like data would mispredict.
      while (q + 1 < e && pos + 8 <= n) {
        const uint32_t b = q[0];
        const bool isRun = b >= 192;
        const uint32_t count = isRun ? (b & 63u) : 1u;
        const uint64_t v = isRun ? q[1] : b;
        q += 1 + size_t(isRun);
        if (count <= 8) {
          const uint64_t word = v * 0x0101010101010101ull;
          std::memcpy(dst + pos, &word, 8);
          pos += count;
          continue;
        }
        const size_t k = std::min<size_t>(count, n - pos);
        std::memset(dst + pos, int(v), k);
        pos += k;
        if (k < count) {
          run_ = uint32_t(count - k);
          runValue_ = uint8_t(v);
          break;
        }
      }
      while (run_ == 0 && pos < n && q < e) {
        const uint8_t b = *q++;
        if (b < 192) {
          dst[pos++] = b;
          continue;
        }
        const uint32_t count = b & 63u;
        if (q == e) {  // the value byte is in the next chunk
          src_.Consume(size_t(q - p));
          runValue_ = src_.Next();
          run_ = count;
          p = q = nullptr;
          break;
        }
        const uint8_t v = *q++;
        const size_t k = std::min<size_t>(count, n - pos);
        for (size_t j = 0; j < k; ++j) dst[pos + j] = v;
        pos += k;
        if (k < count) {
          run_ = uint32_t(count - k);
          runValue_ = v;
          break;
        }
      }
      if (p) src_.Consume(size_t(q - p));
    }
  }

  // True when every further line is zeros: no data and no run left.
  bool Dry() { return run_ == 0 && src_.AtEnd(); }

 private:
  ByteSource& src_;
  bool rle_;
  uint32_t run_ = 0;
  uint8_t runValue_ = 0;
};

// Three planes of red, green and blue bytes into blue-green-red pixels.
void InterleaveScalar(uint8_t* d, const uint8_t* red, const uint8_t* green, const uint8_t* blue, size_t n) {
  for (size_t x = 0; x < n; ++x, d += 3) {
    d[0] = blue[x];
    d[1] = green[x];
    d[2] = red[x];
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Shuffles placing 16 bytes of one plane (0 blue, 1 green, 2 red) into each of the three output vectors
// of 16 pixels; -128 selects zero.
struct InterleaveMasks {
  alignas(16) int8_t m[3][3][16];
};
constexpr InterleaveMasks MakeInterleaveMasks() {
  InterleaveMasks t{};
  for (int out = 0; out < 3; ++out)
    for (int plane = 0; plane < 3; ++plane)
      for (int i = 0; i < 16; ++i) {
        const int o = 16 * out + i;
        t.m[out][plane][i] = o % 3 == plane ? int8_t(o / 3) : int8_t(-128);
      }
  return t;
}
constexpr InterleaveMasks kInterleaveMasks = MakeInterleaveMasks();

__attribute__((target("ssse3"))) void InterleaveSsse3(uint8_t* d, const uint8_t* red, const uint8_t* green,
                                                      const uint8_t* blue, size_t n) {
  __m128i m[3][3];
  for (int o = 0; o < 3; ++o)
    for (int p = 0; p < 3; ++p)
      m[o][p] = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleaveMasks.m[o][p]));
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x));
    __m128i* out = reinterpret_cast<__m128i*>(d + 3 * x);
    for (int o = 0; o < 3; ++o)
      _mm_storeu_si128(out + o,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, m[o][0]), _mm_shuffle_epi8(g, m[o][1])),
                                    _mm_shuffle_epi8(r, m[o][2])));
  }
  InterleaveScalar(d + 3 * x, red + x, green + x, blue + x, n - x);
}
#endif

void Interleave(uint8_t* d, const uint8_t* red, const uint8_t* green, const uint8_t* blue, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return InterleaveSsse3(d, red, green, blue, n);
#endif
  InterleaveScalar(d, red, green, blue, n);
}

enum class Layout { kNone, kPal8, kPal4, kBits1, kRGB, kPlanar16 };

Layout LayoutOf(int planes, int bits) {
  if (planes == 1 && bits == 8) return Layout::kPal8;
  if (planes == 1 && bits == 4) return Layout::kPal4;
  if (planes == 1 && bits == 1) return Layout::kBits1;
  if (planes == 3) return Layout::kRGB;
  if (planes == 4) return Layout::kPlanar16;
  return Layout::kNone;
}

// Bytes of each plane's scan line that the layout reads for one row.
size_t NeededBytes(Layout l, int32_t width) {
  switch (l) {
    case Layout::kPal8:
    case Layout::kRGB:
      return size_t(width);
    case Layout::kPal4:
      return (size_t(width) + 1) / 2;
    case Layout::kBits1:
    case Layout::kPlanar16:
      return (size_t(width) + 7) / 8;
    case Layout::kNone:
      return 0;
  }
  return 0;
}

void DecodePixels(const PcxHeader& h, ByteSource& src, TIEBitmap& bmp, TProgressRec& progress,
                  const TRGB* palette256) {
  const Layout layout = LayoutOf(h.planes, h.bitsPerPixel);
  const int32_t w = h.width;
  const size_t bpl = h.bytesPerLine;
  const int planes =
      layout == Layout::kPal8 || layout == Layout::kPal4 || layout == Layout::kBits1 ? 1 : h.planes;
  // Each plane's line is at least as long as the pixels need; a short bytes-per-line leaves zeros.
  const size_t stride = std::max(bpl, NeededBytes(layout, w));
  std::vector<uint8_t> line(stride * size_t(planes), 0);
  ScanLineDecoder dec(src, h.encoding == 1);
  const double factor = 100.0 / h.height;
  int32_t last = -99;
  bool dry = false;

  for (int32_t r = 0; r < h.height; ++r) {
    if (!ReportProgress(progress, int32_t(r * factor), last)) return;
    // Once the data is used up the lines are zeros: clear them once instead of once per row, which a
    // huge bytes-per-line would make slow.
    if (!dry && dec.Dry()) {
      std::fill(line.begin(), line.end(), uint8_t(0));
      dry = true;
    }
    if (!dry)
      for (int p = 0; p < planes; ++p) dec.Decode(line.data() + size_t(p) * stride, bpl);
    uint8_t* row = bmp.Scanline(r);
    const uint8_t* l0 = line.data();
    switch (layout) {
      case Layout::kPal8: {
        TRGB* d = reinterpret_cast<TRGB*>(row);
        for (int32_t x = 0; x < w; ++x) d[x] = palette256[l0[x]];
        break;
      }
      case Layout::kPal4: {
        TRGB* d = reinterpret_cast<TRGB*>(row);
        for (int32_t x = 0; x < w; ++x) {
          uint8_t b = l0[x >> 1];
          d[x] = h.palette16[(x & 1) ? (b & 15) : (b >> 4)];
        }
        break;
      }
      case Layout::kBits1:
        std::memcpy(row, l0, (size_t(w) + 7) / 8);
        break;
      case Layout::kRGB:
        Interleave(row, l0, l0 + stride, l0 + 2 * stride, size_t(w));
        break;
      case Layout::kPlanar16: {
        TRGB* d = reinterpret_cast<TRGB*>(row);
        for (int32_t x = 0; x < w; ++x) {
          const size_t byte = size_t(x) >> 3;
          const int shift = 7 - (x & 7);
          int index = 0;
          for (int p = 0; p < 4; ++p) index |= ((l0[size_t(p) * stride + byte] >> shift) & 1) << p;
          d[x] = h.palette16[index];
        }
        break;
      }
      case Layout::kNone:
        break;
    }
  }
}

void ReadPCX(TStream& stream, TIEBitmap* bitmap, TIOParams& params, int64_t blockSize, TProgressRec& progress,
             bool paramsOnly) {
  const int64_t start = stream.Position();
  uint8_t raw[128];
  stream.ReadBuffer(raw, sizeof raw);
  const PcxHeader h = ParseHeader(raw);
  if (h.manufacturer != 10 || h.bitsPerPixel > 8 || h.encoding > 1) {
    SetAborting(progress, h.manufacturer != 10 ? "not a PCX file" : "unsupported PCX bit depth or encoding");
    return;
  }
  if (h.width <= 0 || h.height <= 0) {
    SetAborting(progress, "the image has no pixels (width or height 0)");
    return;
  }

  params.SetImageCount(1);
  if (h.hdpi == h.width || h.vdpi == h.height)
    params.UpdateDpi(0, 0);
  else
    params.UpdateDpi(h.hdpi, h.vdpi);

  TRGB palette256[256]{};
  if (h.planes == 1 && h.bitsPerPixel > 4 && blockSize >= 768) {
    uint8_t pal[768]{};
    stream.SetPosition(start + blockSize - 768);
    int64_t got = stream.Read(pal, sizeof pal);
    (void)got;  // a short block leaves the missing entries black
    for (int i = 0; i < 256; ++i) palette256[i] = CreateRGB(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
  }
  stream.SetPosition(start + 128);

  params.BitsPerSample = h.bitsPerPixel;
  params.SamplesPerPixel = h.planes;
  params.Width = params.OriginalWidth = h.width;
  params.Height = params.OriginalHeight = h.height;
  params.PCX_Version = h.version;
  params.PCX_Compression = h.encoding == 0 ? ioPCX_UNCOMPRESSED : ioPCX_RLE;

  if (h.bitsPerPixel == 8) {
    params.InitColorMap(256, palette256);
  } else if (h.bitsPerPixel == 1 && h.planes == 4) {
    params.InitColorMap(16, h.palette16);
    params.BitsPerSample = 4;
    params.SamplesPerPixel = 1;
  } else {
    // The header holds 16 entries; deeper single-plane files cannot index more of it.
    params.InitColorMap(std::min(1 << h.bitsPerPixel, 16), h.palette16);
  }

  if (paramsOnly) return;
  const Layout layout = LayoutOf(h.planes, h.bitsPerPixel);
  if (layout == Layout::kNone)
    return SetAborting(progress, "this PCX's planes and bit depth are not supported");
  // What the data can fill: raw scan lines byte for byte; a run at most 63 bytes from two.
  const int64_t available =
      std::clamp<int64_t>(std::min(blockSize, stream.Size() - start) - 128, 0, INT64_MAX);
  const int planes = layout == Layout::kRGB || layout == Layout::kPlanar16 ? h.planes : 1;
  // A line shorter than its pixels need leaves the rest of the row unfilled whatever the data holds.
  const int64_t lineBytes = int64_t(NeededBytes(layout, h.width));
  const int64_t needed =
      SaturatingMul(int64_t(planes) * std::max<int64_t>(h.bytesPerLine, lineBytes), h.height);
  const int64_t producible =
      std::min(h.encoding == 1 ? SaturatingMul(available, 32) : available,
               SaturatingMul(int64_t(planes) * std::min<int64_t>(h.bytesPerLine, lineBytes), h.height));
  const TIEPixelFormat format = layout == Layout::kBits1 ? ie1g : ie24RGB;
  const int64_t imageBytes =
      SaturatingMul(format == ie1g ? (int64_t(h.width) + 7) / 8 : 3 * int64_t(h.width), h.height);
  if (!FitsPixelLimit(progress, h.width, h.height))
    return SetAborting(progress, "the image is larger than the pixel limit");
  if (available == 0) return SetAborting(progress, "the file holds no pixel data");
  if (!ClaimIsBacked(needed, producible, imageBytes)) return SetAborting(progress, kUnbackedClaimReason);
  if (!bitmap || !bitmap->Allocate(h.width, h.height, format, -1, 255)) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  ByteSource src(stream, blockSize - 128);
  DecodePixels(h, src, *bitmap, progress, palette256);
}

}  // namespace

void ReadPCXStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, int64_t BlockSize,
                   TProgressRec& Progress, bool ParamsOnly) {
  try {
    ReadPCX(Stream, Bitmap, IOParams, BlockSize, Progress, ParamsOnly);
  } catch (const std::exception&) {
    SetAborting(Progress, "the PCX data cannot be read");
  }
}

void ReadDCXStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  uint8_t sig[4];
  if (Stream.Read(sig, 4) != 4 || LoadLE32(sig) != kDCXSignature) {
    SetAborting(Progress, "not a DCX file");
    return;
  }
  // Offsets count from the first byte of the DCX data.
  std::vector<int64_t> pages;
  pages.reserve(64);
  for (int i = 0; i < kDCXMaxPages; ++i) {
    uint8_t b[4];
    if (Stream.Read(b, 4) != 4) break;
    const uint32_t off = LoadLE32(b);
    if (off == 0) break;
    if (start + int64_t(off) >= size) {
      SetAborting(Progress, "a DCX page lies beyond the end of the file");
      return;
    }
    pages.push_back(start + int64_t(off));
  }
  if (pages.empty()) {
    SetAborting(Progress, "the DCX file has no pages");
    return;
  }
  const int32_t count = int32_t(pages.size());
  const int32_t index = std::clamp(IOParams.ImageIndex(), 0, count - 1);
  IOParams.SetImageIndex(index);

  // A page runs to the nearest larger offset of the table (which need not be sorted), or to the end.
  const int64_t pos = pages[size_t(index)];
  int64_t next = size;
  for (int64_t o : pages)
    if (o > pos && o < next) next = o;

  Stream.SetPosition(pos);
  ReadPCXStream(Stream, Bitmap, IOParams, next - pos, Progress, ParamsOnly);
  IOParams.SetImageCount(count);
}

}  // namespace lightbox
