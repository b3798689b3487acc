// PNG reader over libpng 1.6.
//
// libpng reports errors by longjmp. Everything with a destructor lives in ReadPng's caller-side state
// (PngState); the function that calls setjmp keeps only trivially destructible locals, so a jump out of
// libpng never skips a destructor.
#include "formats/png/png_reader.h"

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "formats/png/apng.h"
#include "formats/png/png_metadata.h"
#include "formats/png/png_pixels.h"
#include "image/icc.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox {
namespace {

enum class Severity { Error, Warning };

struct ErrorInfo {
  bool* aborting = nullptr;
  std::string* reason = nullptr;  // the progress record's, may be null
  Severity severity = Severity::Error;
  int32_t badChecksums = 0;  // chunks read past a checksum that did not match
  void Fail(const char* why) {
    severity = Severity::Error;
    if (aborting) *aborting = true;
    if (reason && reason->empty()) *reason = why;
  }
};

struct IoInfo {
  TStream* stream = nullptr;
  ErrorInfo* err = nullptr;
};

[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
  auto* err = static_cast<ErrorInfo*>(png_get_error_ptr(png));
  if (msg && std::strcmp(msg, "Extra compressed data") == 0) {
    err->severity = Severity::Warning;
  } else {
    err->Fail("damaged PNG data");
  }
  png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp msg) {
  auto* err = static_cast<ErrorInfo*>(png_get_error_ptr(png));
  if (msg && std::strstr(msg, "CRC error")) ++err->badChecksums;
}

void OnRead(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<IoInfo*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = io->stream->Read(data, int64_t(length)) == int64_t(length);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    io->err->Fail("the file ends early");
    png_longjmp(png, 1);
  }
}

// Bytes of image data (IDAT chunks) from the signature at the stream's position to IEND or the end of the
// stream, counting only what the stream really holds. The position is kept.
uint64_t ImageDataBytes(TStream& s) {
  const int64_t start = s.Position(), size = s.Size();
  uint64_t total = 0;
  try {
    int64_t pos = start + 8;
    uint8_t h[8];
    while (pos + 8 <= size) {
      s.SetPosition(pos);
      if (s.Read(h, 8) != 8) break;
      const int64_t len = LoadBE32(h);
      if (std::memcmp(h + 4, "IEND", 4) == 0) break;
      if (std::memcmp(h + 4, "IDAT", 4) == 0) total += uint64_t(std::min<int64_t>(len, size - pos - 8));
      pos += 12 + len;
    }
  } catch (const EReadError&) {
  }
  s.SetPosition(start);
  return total;
}

// Owns the libpng structures and every buffer of one decode.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ErrorInfo err;
  IoInfo io;
  std::vector<uint8_t> buffer;  // 4-channel rows, or the packed rows of 1-bit palette images
  std::vector<TRGB> colorMap;
  // The tRNS chunk as the file has it: libpng's info drops it once the transformations are set up.
  bool hasTrns = false;
  std::vector<uint8_t> paletteAlpha;
  bool rowsComplete = false;
  ~PngState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

struct Header {
  png_uint_32 width = 0, height = 0;
  bool tooBig = false;  // over the pixel limit: parameters only
  int bitDepth = 0, colorType = 0, interlace = 0;
  bool native = false;
  int passes = 1;
  int channels = 0;
  bool exifResolution = false;  // an eXIf block (or raw EXIF profile) gave its own resolution
};

// Sets up the transformations and reads the parameters. Returns false after a libpng error.
bool ReadHeader(PngState& st, TIOParams& params, Header& h, const TProgressRec& progress,
                const std::vector<std::pair<std::string, std::string>>& texts) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_read_info(st.png, st.info);
  int compression = 0, filter = 0;
  png_get_IHDR(st.png, st.info, &h.width, &h.height, &h.bitDepth, &h.colorType, &h.interlace, &compression,
               &filter);

  params.PNG_TextKeys.clear();
  params.PNG_TextValues.clear();
  for (const auto& [key, value] : texts) {
    params.PNG_TextKeys.push_back(key);
    params.PNG_TextValues.push_back(value);
  }

  png_color_16p bkgd = nullptr;
  if (png_get_bKGD(st.png, st.info, &bkgd) && bkgd) {
    // Samples scaled to 16 bits, high byte kept; palette backgrounds come through their entry.
    auto scale = [&](png_uint_16 v) -> uint8_t {
      if (h.colorType == PNG_COLOR_TYPE_PALETTE) return uint8_t(v);
      if (h.bitDepth == 16) return uint8_t(v >> 8);
      int maxv = (1 << h.bitDepth) - 1;
      return uint8_t(v * 255 / (maxv ? maxv : 1));
    };
    if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_colorp pal = nullptr;
      int n = 0;
      png_get_PLTE(st.png, st.info, &pal, &n);
      if (pal && bkgd->index < n)
        params.PNG_Background =
            CreateRGB(pal[bkgd->index].red, pal[bkgd->index].green, pal[bkgd->index].blue);
    } else if (h.colorType & PNG_COLOR_MASK_COLOR) {
      params.PNG_Background = CreateRGB(scale(bkgd->red), scale(bkgd->green), scale(bkgd->blue));
    } else {
      uint8_t g = scale(bkgd->gray);
      params.PNG_Background = CreateRGB(g, g, g);
    }
  }

  const bool isPalette = h.colorType == PNG_COLOR_TYPE_PALETTE;
  const bool isGray = h.colorType == PNG_COLOR_TYPE_GRAY;
  h.tooBig = !FitsPixelLimit(progress, h.width, h.height);
  h.native = params.NativePixelFormat && (h.bitDepth == 8 || h.bitDepth == 16) && (isGray || isPalette);
  if (h.native) {
    if (h.bitDepth == 16) png_set_swap(st.png);
  } else if (h.bitDepth > 1) {
    if (isPalette || (isGray && h.bitDepth < 8)) png_set_expand(st.png);
    if (h.bitDepth == 16) png_set_strip_16(st.png);
    if (h.bitDepth < 8) png_set_packing(st.png);
    if (!(h.colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(st.png);
    png_set_bgr(st.png);
    png_set_tRNS_to_alpha(st.png);
  }
  st.hasTrns = png_get_valid(st.png, st.info, PNG_INFO_tRNS) != 0;
  st.paletteAlpha.clear();
  if (isPalette) {
    png_bytep trans = nullptr;
    int numTrans = 0;
    if (png_get_tRNS(st.png, st.info, &trans, &numTrans, nullptr) && trans && numTrans > 0)
      st.paletteAlpha.assign(trans, trans + numTrans);
  }
  h.passes = png_set_interlace_handling(st.png);

  params.SetImageCount(1);
  params.Width = params.OriginalWidth = int32_t(h.width);
  params.Height = params.OriginalHeight = int32_t(h.height);
  params.BitsPerSample = isPalette ? 8 : h.bitDepth;
  static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  params.SamplesPerPixel = h.colorType >= 0 && h.colorType <= 6 ? kSamples[h.colorType] : 3;
  png_uint_32 xppm = 0, yppm = 0;
  int unit = 0;
  // pHYs is the file's resolution; without it an EXIF resolution is (as for JPEG without JFIF density).
  // Either way the EXIF block keeps its own value.
  const double exifX = params.EXIF_XResolution(), exifY = params.EXIF_YResolution();
  if (png_get_pHYs(st.png, st.info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER)
    params.UpdateDpi(xppm / 100.0 * 2.54, yppm / 100.0 * 2.54);
  else if (h.exifResolution)
    params.UpdateDpi(std::trunc(exifX), std::trunc(exifY));
  else
    params.UpdateDpi(0, 0);
  if (h.exifResolution) {
    const int32_t dx = params.DpiX(), dy = params.DpiY();
    params.SetEXIF_XResolution(exifX);
    params.SetEXIF_YResolution(exifY);
    params.SetDpiRaw(dx, dy);
  }
  params.FreeColorMap();
  st.colorMap.clear();
  if (isPalette) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(st.png, st.info, &pal, &n) && pal) {
      for (int i = 0; i < n; ++i) st.colorMap.push_back(CreateRGB(pal[i].red, pal[i].green, pal[i].blue));
      params.InitColorMap(n, st.colorMap.data());
    }
  }
  params.PNG_Interlaced = h.interlace != PNG_INTERLACE_NONE;
  return true;
}

// Reads one row; an "Extra compressed data" complaint is ignored and reading goes on. False on an error.
bool ReadRow(PngState& st, uint8_t* row) {
  if (setjmp(png_jmpbuf(st.png))) return st.err.severity == Severity::Warning;
  png_read_row(st.png, row, nullptr);
  return true;
}

// Lets libpng size its row buffers for the transformations set up. It allocates a row of the transformed
// width at once, so it runs only once the image data is known to be able to fill the picture (a 100-byte
// file can claim a row of gigabytes). False after a libpng error.
bool StartRows(PngState& st, Header& h) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_read_update_info(st.png, st.info);
  h.channels = png_get_channels(st.png, st.info);
  return true;
}

bool ReadEnd(PngState& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_read_end(st.png, nullptr);
  return true;
}

void DecodeRows(PngState& st, const Header& h, TIEBitmap& bmp, TProgressRec& progress) {
  const int32_t w = int32_t(h.width), ht = int32_t(h.height);
  TIEBitmap* alpha = nullptr;
  if (h.channels == 4) {
    alpha = bmp.AlphaChannel();
    if (!alpha) throw EIEException("Cannot load PNG into alpha channel");
    alpha->SetFull(false);
    size_t rows = h.passes > 1 ? size_t(ht) : 1;
    st.buffer.assign(size_t(w) * 4 * rows, 0);
  } else if (h.bitDepth == 1 && h.colorType == PNG_COLOR_TYPE_PALETTE) {
    // Interlaced passes build on each other, so they need every row's packed bits kept.
    st.buffer.assign((size_t(w) / 8 + 1) * (h.passes > 1 ? size_t(ht) : 1), 0);
  }
  progress.per1 = 100.0 / (double(ht) * h.passes);
  progress.val = 0;
  const TRGB c0 = st.colorMap.size() > 0 ? st.colorMap[0] : TRGB{};
  const TRGB c1 = st.colorMap.size() > 1 ? st.colorMap[1] : TRGB{};
  // A 1-bit palette gets no transformation from the library, so its transparency is applied here.
  uint8_t a0 = 255, a1 = 255;
  if (h.bitDepth == 1 && h.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_bytep trans = nullptr;
    int numTrans = 0;
    if (png_get_tRNS(st.png, st.info, &trans, &numTrans, nullptr) && trans && numTrans > 0) {
      a0 = trans[0];
      a1 = numTrans > 1 ? trans[1] : 255;
      alpha = bmp.AlphaChannel();
      if (!alpha) throw EIEException("Cannot load PNG into alpha channel");
      alpha->SetFull(false);
    }
  }
  for (int pass = 0; pass < h.passes; ++pass) {
    int32_t last = -99;
    for (int32_t r = 0; r < ht; ++r) {
      if (h.channels == 4) {
        uint8_t* src = st.buffer.data() + (h.passes > 1 ? size_t(r) * size_t(w) * 4 : 0);
        if (!ReadRow(st, src)) return;
        uint8_t* d = bmp.Scanline(r);
        for (int32_t x = 0; x < w; ++x) {
          d[3 * x] = src[4 * x];
          d[3 * x + 1] = src[4 * x + 1];
          d[3 * x + 2] = src[4 * x + 2];
        }
        uint8_t* a = alpha->Scanline(r);
        for (int32_t x = 0; x < w; ++x) a[x] = src[4 * x + 3];
      } else if (h.bitDepth == 1 && h.colorType == PNG_COLOR_TYPE_PALETTE) {
        uint8_t* s = st.buffer.data() + (h.passes > 1 ? size_t(r) * (size_t(w) / 8 + 1) : 0);
        if (!ReadRow(st, s)) return;
        auto* d = reinterpret_cast<TRGB*>(bmp.Scanline(r));
        for (int32_t x = 0; x < w; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? c1 : c0;
        if (alpha) {
          uint8_t* a = alpha->Scanline(r);
          for (int32_t x = 0; x < w; ++x) a[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? a1 : a0;
        }
      } else {
        if (!ReadRow(st, bmp.Scanline(r))) return;
      }
      ++progress.val;
      if (!ReportProgress(progress, int32_t(progress.val * progress.per1), last)) break;
    }
    if (IsAborting(progress)) return;
  }
  if (!IsAborting(progress)) {
    st.rowsComplete = true;
    ReadEnd(st);
  }
}

void ApplyPaletteTransparency(PngState& st, TIEBitmap& bmp) {
  png_bytep trans = nullptr;
  int numTrans = 0;
  if (!png_get_tRNS(st.png, st.info, &trans, &numTrans, nullptr) || !trans || numTrans <= 0) return;
  TIEBitmap* alpha = bmp.AlphaChannel();
  if (!alpha) return;
  alpha->SetFull(false);
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = i < numTrans ? trans[i] : 255;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    // Copy the indexes first: a file-backed bitmap maps one row at a time.
    std::vector<uint8_t> idx(bmp.Scanline(y), bmp.Scanline(y) + bmp.Width());
    uint8_t* a = alpha->Scanline(y);
    for (int32_t x = 0; x < bmp.Width(); ++x) a[x] = table[idx[size_t(x)]];
  }
}

// Above this many decoded bytes the image data is inflated row by row through libpng, so the decode's
// peak stays near the bitmap alone.
constexpr uint64_t kWholeBufferLimit = 256ull << 20;

// The whole-buffer path's view of the image, or false for a layout it does not handle.
bool WholeBufferSource(const PngState& st, const Header& h, PngPixelSource& src) {
  src.width = h.width;
  src.height = h.height;
  src.bitDepth = h.bitDepth;
  src.colorType = h.colorType;
  src.interlaced = h.interlace != PNG_INTERLACE_NONE;
  src.hasTrns = st.hasTrns;
  if (h.native || !PngPixelPathHandles(src)) return false;
  static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t bytes =
      PngDecodedBytes(h.width, h.height, h.bitDepth, kSamples[h.colorType], src.interlaced);
  if (bytes == 0 || bytes > kWholeBufferLimit) return false;
  if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
    src.palette = st.colorMap;
    src.paletteAlpha = st.paletteAlpha;
  }
  return true;
}

}  // namespace

void DecodePngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly) {
  const int64_t start = Stream.Position();
  if (IEGlobalSettings().ActivePNGEngine == ieenNone || IEGlobalSettings().ActivePNGEngine == ieenWIC) {
    SetAborting(Progress, "the selected PNG engine is not available on this platform");
    return;
  }
  const uint64_t imageData = ParamsOnly ? 0 : ImageDataBytes(Stream);
  const bool exifResolution = ScanPngMetadataChunks(Stream, IOParams);
  // Text is read by our own bounded chunk walk; libpng is told to skip every ancillary chunk it would
  // otherwise buffer whole (a tiny file could claim a multi-gigabyte text or profile chunk).
  const auto texts = ReadPngTextChunks(Stream);

  PngState st;
  st.err.aborting = Progress.Aborting;
  st.err.reason = Progress.Reason;
  const bool hadReason = Progress.Reason && !Progress.Reason->empty();
  st.io = {&Stream, &st.err};
  try {
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.err, OnError, OnWarning);
    if (st.png) st.info = png_create_info_struct(st.png);
    if (!st.png || !st.info) {
      SetAborting(Progress, "not enough memory for the PNG decoder");
      return;
    }
    // Large images are gated by the pixel limit (checked before libpng sizes its row buffers), not by
    // libpng's per-side default. Ancillary chunks are capped so a tiny file cannot claim gigabytes.
    png_set_user_limits(st.png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(st.png, 8'000'000);
    png_set_chunk_cache_max(st.png, 1000);
    static const png_byte kSkipped[] =
        "iCCP\0sPLT\0eXIf\0tEXt\0zTXt\0iTXt\0tIME\0hIST\0sCAL\0pCAL\0oFFs\0sBIT\0cHRM\0";
    png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));
    // A checksum that does not match costs no picture, as in every lenient viewer: the image data is used
    // and an ancillary chunk dropped, each with a warning.
    png_set_crc_action(st.png, PNG_CRC_WARN_USE, PNG_CRC_WARN_DISCARD);
    png_set_read_fn(st.png, &st.io, OnRead);
    Header h;
    h.exifResolution = exifResolution;
    if (!ReadHeader(st, IOParams, h, Progress, texts)) {
      // The error callbacks have usually said why already (the first reason is kept).
      SetAborting(Progress, "the PNG header is damaged");
      return;
    }
    if (ParamsOnly) return;
    if (!Bitmap || h.tooBig) {
      SetAborting(Progress, "the image is larger than the pixel limit");
      return;
    }
    // Deflate expands at most about 1032:1: image data that cannot hold the claimed pixels is cut short,
    // and refusing it here keeps a tiny file from sizing a huge bitmap.
    static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t bits =
        uint64_t(h.bitDepth) * (h.colorType >= 0 && h.colorType <= 6 ? kSamples[h.colorType] : 4);
    const uint64_t pixelBytes = (uint64_t(h.width) * h.height * bits + 7) / 8;
    if (imageData * 1032 + 4096 < pixelBytes) {
      SetAborting(Progress, "the file ends early");
      return;
    }
    if (!StartRows(st, h)) {
      SetAborting(Progress, "the PNG header is damaged");
      return;
    }
    TIEPixelFormat fmt = ie24RGB;
    if (h.bitDepth == 1 && h.colorType != PNG_COLOR_TYPE_PALETTE)
      fmt = ie1g;
    else if (h.native && h.colorType == PNG_COLOR_TYPE_PALETTE)
      fmt = ie8p;
    else if (h.native && h.bitDepth == 8)
      fmt = ie8g;
    else if (h.native)
      fmt = ie16g;
    // The image data is inflated before the bitmap is allocated, so the compressed copy is gone by then:
    // the peak is the bitmap and the inflated data.
    PngPixelSource src;
    PngImageData inflated;
    const bool whole =
        fmt == ie24RGB && WholeBufferSource(st, h, src) && InflatePngImageData(Stream, start, src, inflated);
    if (!Bitmap->Allocate(int32_t(h.width), int32_t(h.height), fmt, -1, 255)) {
      SetAborting(Progress, "not enough memory for the image");
      return;
    }
    if (fmt == ie8p) {
      for (int i = 0; i < 256; ++i)
        Bitmap->SetPalette(i, i < int(st.colorMap.size()) ? st.colorMap[size_t(i)] : TRGB{});
    }
    if (whole) {
      TIEBitmap* alpha = nullptr;
      if (h.channels == 4) {
        alpha = Bitmap->AlphaChannel();
        if (!alpha) throw EIEException("Cannot load PNG into alpha channel");
        alpha->SetFull(false);
      }
      if (!WritePngPixels(inflated, src, *Bitmap, alpha, Progress)) return;
      // Chunks after the image data are not read: their faults never failed a load, and text and
      // metadata come from the chunk walks above.
      st.rowsComplete = true;
    } else {
      DecodeRows(st, h, *Bitmap, Progress);
    }
    if (st.rowsComplete && fmt == ie8p) ApplyPaletteTransparency(st, *Bitmap);
  } catch (const EIEException&) {
    // Raised when the alpha channel cannot be had.
    if (!st.rowsComplete) SetAborting(Progress, "not enough memory for the alpha channel");
    return;
  } catch (const std::bad_alloc&) {
    if (!st.rowsComplete) SetAborting(Progress, "not enough memory for the image");
    return;
  }
  // An error in the chunks after the image data does not fail the load.
  if (st.rowsComplete && Progress.Aborting && *Progress.Aborting) {
    *Progress.Aborting = false;
    if (Progress.Reason && !hadReason) Progress.Reason->clear();
    IOParams.AddLoadWarning("the PNG data after the picture is damaged");
  }
  if (st.rowsComplete && !IsAborting(Progress) && st.err.badChecksums > 0)
    IOParams.AddLoadWarning(std::to_string(st.err.badChecksums) + " PNG chunk checksum" +
                            (st.err.badChecksums == 1 ? " does" : "s do") +
                            " not match: the image data was used, other chunks dropped");
}

int LoadBodyPNG(TIELoadContext& ctx) {
  ctx.Params.PNG_Background = TColor2TRGB(ctx.Background);
  ctx.Params.PNG_DelayTime = 0;
  ctx.Bitmap.RemoveAlphaChannel();
  bool animated = false;
  try {
    animated = LoadAnimatedPng(ctx);
  } catch (const EStreamError&) {
    SetAborting(ctx.Progress, "the file cannot be read");
    return 0;
  }
  if (!animated) DecodePngStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  ctx.Background = TRGB2TColor(ctx.Params.PNG_Background);
  return 0;
}

void ParamsBodyPNG(TStream& stream, TIOParams& params, TProgressRec& progress) {
  const int64_t start = stream.Position();
  int32_t frames = 1;
  try {
    frames = CountPngFrames(stream);
  } catch (const EStreamError&) {
  }
  stream.SetPosition(start);
  DecodePngStream(stream, nullptr, params, progress, true);
  if (frames > 1) params.SetImageCount(frames);
}

}  // namespace lightbox
