#include "formats/tiff/tiff_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "formats/tiff/tiff_jpeg.h"
#include "formats/tiff/tiff_page_index.h"
#include "formats/tiff/tiff_units.h"
#include "image/ioparams.h"
#include "metadata/tiff_tags.h"

namespace lightbox {

namespace {

inline uint8_t ClampByte(double v) {
  return !(v > 0) ? 0 : v >= 255 ? 255 : uint8_t(v);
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

// Layouts the file states loosely, made exact. False (with the reason) for one that cannot be decoded.
bool NormaliseLayout(TTIFFReaderContext& c, TProgressRec& pr) {
  TIOParams* params = c.RefParams;
  const bool fax = c.Compression == compressionCCITTRLE || c.Compression == compressionCCITTFax3 ||
                   c.Compression == compressionCCITTFax4;
  if (fax && c.BitsPerSample != 1) {
    // Fax data is bilevel whatever BitsPerSample says: one sample is decoded as 1 bit, more cannot be.
    if (c.SamplesPerPixel != 1) {
      SetAborting(pr, "fax compression with more than one sample per pixel");
      return false;
    }
    c.BitsPerSample = 1;
    if (params) params->BitsPerSample = 1;
  }
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.PhotometricInterpretation == 2) {
    c.PhotometricInterpretation = 1;
    if (params) params->TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  return true;
}

// The schemes strips and tiles are decoded from (old-style JPEG goes its own way before this).
bool SchemeSupported(int32_t compression) {
  switch (compression) {
    case compressionNone:
    case compressionCCITTRLE:
    case compressionCCITTFax3:
    case compressionCCITTFax4:
    case compressionLZW:
    case compressionJPEG:
    case compressionDeflate:
    case compressionPackBits:
    case compressionDeflateOld:
    case compressionLZMA:
    case compressionSGILog:
    case compressionWebP:
      return true;
    default:
      return false;
  }
}

// The checks of the image's structure before anything is allocated. Tiled images without tile tables take
// the strip tables.
bool CheckStructure(TTIFFReaderContext& c, TProgressRec& pr, bool tiled) {
  if (!SchemeSupported(c.Compression)) {
    SetAborting(pr, "compression scheme " + std::to_string(c.Compression) + " is not supported");
    return false;
  }
  if (c.ImageWidth <= 0 || c.ImageHeight <= 0) {
    SetAborting(pr, "the image has no size");
    return false;
  }
  if (!tiled && c.StripOffsets.empty()) {
    SetAborting(pr, "the image has no strips");
    return false;
  }
  if (tiled && c.TileOffsets.empty() && !c.StripOffsets.empty()) {
    c.TileOffsets = c.StripOffsets;
    c.TileByteCounts = c.StripByteCounts;
  }
  if (tiled && (c.TileOffsets.empty() || !FitsPixelLimit(pr, c.TileWidth, c.TileLength))) {
    SetAborting(pr, "the image has no usable tiles");
    return false;
  }
  if (c.PlanarConfiguration != 1 && c.PlanarConfiguration != 2) {
    SetAborting(pr, "planar configuration " + std::to_string(c.PlanarConfiguration) + " is not supported");
    return false;
  }
  return true;
}

// The transparency mask: a caller's mask is fitted to the image, or one is made where the samples carry
// alpha. Without one, alpha is ignored from here on.
bool PrepareMask(TTIFFReaderContext& c, TProgressRec& pr) {
  if (c.AlphaMask && *c.AlphaMask) {
    TIEMask& m = **c.AlphaMask;
    if (m.Width() != c.ImageWidth || m.Height() != c.ImageHeight || m.BitsPerPixel() != 8) {
      if (!m.AllocateBits(c.ImageWidth, c.ImageHeight, 8, PixelLimit(pr))) {
        SetAborting(pr, "the image is too large");
        return false;
      }
      m.Fill(255);
    }
  } else if (c.AlphaMask && !c.IgnoreAlpha && NeedsMask(c)) {
    auto m = std::make_unique<TIEMask>();
    if (!m->AllocateBits(c.ImageWidth, c.ImageHeight, 8, PixelLimit(pr))) {
      SetAborting(pr, "the image is too large");
      return false;
    }
    m->Fill(255);
    *c.AlphaMask = std::move(m);
  }
  if (!c.AlphaMask || !*c.AlphaMask) c.IgnoreAlpha = true;
  return true;
}

// 32-bit float grey decoded into a float bitmap, shown as 8-bit grey in a 24-bit one.
void FloatToRGB(const TIEBitmap& from, TIEBitmap& to) {
  std::vector<float> row(size_t(from.Width()));
  for (int32_t y = 0; y < from.Height(); ++y) {
    std::memcpy(row.data(), from.Scanline(y), row.size() * 4);
    uint8_t* d = to.Scanline(y);
    for (int32_t x = 0; x < from.Width(); ++x)
      d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = ClampByte(std::trunc(double(row[size_t(x)]) * 255.0));
  }
}

// Image a page may claim beyond what its data can fill, whatever the share its data covers.
constexpr int64_t kSmallUnbackedPixels = int64_t(1) << 26;

// The pages of one file share that allowance: a page whose data cannot fill it is refused once the file's
// other unbacked pages (as loaded through the same parameter record) have used it up. A page loaded again
// is not counted twice. A stream that is neither a file nor named by its load is judged page by page.
bool ChargeUnbackedPixels(const TTIFFReaderContext& c, int64_t unbacked, TProgressRec& pr) {
  TIOParams* params = c.RefParams;
  if (unbacked <= 0 || !params || c.IsExifThumb) return true;
  std::string key = TIFFFileKey(c.Stream, c.StreamBase);
  if (key.empty() && !c.LoadName.empty())
    key = "name:" + std::string(c.LoadName) + ':' + std::to_string(c.Stream->Size()) + ':' +
          std::to_string(c.StreamBase);
  if (key.empty()) return true;
  TIEUnbackedLedger& ledger = params->TIFF_Unbacked;
  if (ledger.Key != key) ledger = {key, {}};
  const int32_t page = params->TIFF_ImageIndex();
  int64_t others = 0;
  for (const auto& [index, pixels] : ledger.Pages)
    if (index != page) others += pixels;
  if (others > 0 && others + unbacked > kSmallUnbackedPixels) {
    SetAborting(pr, "the file's pages hold no data for most of the images they declare");
    return false;
  }
  ledger.Pages[page] = unbacked;
  return true;
}

}  // namespace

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
  if (!NormaliseLayout(c, pr)) return;
  const bool jpegStreamOnly =
      c.JPEGInterchangeFormat != 0 && c.Compression != compressionLZW && c.Compression != compressionJPEG;
  if ((c.Compression == compressionOldJPEG || jpegStreamOnly) && c.JPEGProc < 2) {
    DecodeOldJPEG(c, bitmap, pr);
    return;
  }
  const bool tiled = c.TileWidth >= 1 && c.TileLength >= 1;
  if (!CheckStructure(c, pr, tiled)) return;
  const TIFFUnits units = TIFFUnits::Make(c, tiled);
  // A claim of more image than the file's data can produce is not allocated: no data at all, or a huge
  // image of which the data could fill less than a 64th (its bitmap and mask would be touched in full).
  const int64_t reachable = TIFFPixelsReachable(c, units), claimed = int64_t(c.ImageWidth) * c.ImageHeight;
  if (reachable == 0 || (claimed > kSmallUnbackedPixels && reachable < claimed / 64)) {
    SetAborting(pr, "the file holds no data for most of the image it declares");
    return;
  }
  if (!ChargeUnbackedPixels(c, claimed - std::min(reachable, claimed), pr)) return;

  bool viaFloat = false;
  const TIEPixelFormat fmt = ChooseTIFFPixelFormat(c, params && params->NativePixelFormat, viaFloat);
  TIEBitmap floatBitmap;
  floatBitmap.SetPixelLimit(PixelLimit(pr));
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
  if (!PrepareMask(c, pr)) return;

  if (c.Compression == compressionJPEG) {
    if (tiled && clear) target.Fill(0);  // tiles the file does not give stay black
    DecodeTIFFJpegUnits(c, target, pr, units);
  } else if (c.Compression == compressionWebP) {
    if (clear) target.Fill(0);
    DecodeTIFFWebPUnits(c, target, pr, units);
  } else {
    DecodeTIFFUnits(c, target, pr, units, clear);
  }

  if (target.PixelFormat() == ie32f && params && params->TIFF_Normalize32fImages) Normalize32f(target);
  if (viaFloat) FloatToRGB(floatBitmap, bitmap);
}

}  // namespace lightbox
