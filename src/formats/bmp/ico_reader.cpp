// Icon and cursor readers: the directory, then one image, either a DIB with its AND mask or (icons) PNG.
#include <algorithm>
#include <climits>
#include <string>

#include "formats/bmp/bmp_reader.h"
#include "formats/bmp/dib_core.h"
#include "formats/bmp/icon_probe.h"
#include "formats/data_claim.h"
#include "formats/png/png_reader.h"
#include "image/settings.h"

namespace lightbox {
namespace {

using namespace dib;

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// One directory entry, as stored.
struct DirEntry {
  uint8_t width = 0, height = 0, colorCount = 0, reserved = 0;
  uint16_t planesOrHotX = 0, bitsOrHotY = 0;
  uint32_t dataSize = 0, dataOffset = 0;
};

DirEntry ParseEntry(const uint8_t* e) {
  DirEntry d;
  d.width = e[0], d.height = e[1], d.colorCount = e[2], d.reserved = e[3];
  d.planesOrHotX = LoadLE16(e + 4), d.bitsOrHotY = LoadLE16(e + 6);
  d.dataSize = LoadLE32(e + 8), d.dataOffset = LoadLE32(e + 12);
  return d;
}

bool ReadEntry(TStream& s, int64_t dirStart, int32_t index, DirEntry& out) {
  uint8_t e[16];
  s.SetPosition(dirStart + 6 + 16 * int64_t(index));
  if (s.Read(e, 16) != 16) return false;
  out = ParseEntry(e);
  return true;
}

// What the shared image decoder needs beyond the stream.
struct IconImage {
  int32_t width = 0, height = 0, bits = 0;
  const TRGB* palette = nullptr;
  int32_t paletteCount = 0;
  TRGB background{};
};

// Colour rows, then AND rows (1 = transparent), both stored bottom-up. Fills the bitmap (already allocated)
// and, when given, the mask (allocated and opaque).
void DecodeIconImage(TStream& s, TIEBitmap& bmp, TIEMask* mask, const IconImage& im) {
  const int32_t w = im.width, h = im.height;
  const int64_t colorLen = StoredRowLen(w, im.bits);
  const int64_t andLen = StoredRowLen(w, 1);
  const TIEPixelFormat format = bmp.PixelFormat();
  auto clearAll = [&] {
    for (int32_t y = 0; y < h; ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLen()));
  };
  // Other depths decode nothing (and must not size a buffer).
  if (!(im.bits == 1 || im.bits == 4 || im.bits == 8 || im.bits == 24 || im.bits == 32) || colorLen < 0)
    return clearAll();
  if (im.bits == 1 && format != ie1g) return clearAll();
  std::vector<uint8_t> row(size_t(std::max<int64_t>(colorLen, andLen)) + 4);

  // Colour rows.
  PaletteLut lut(im.palette, im.paletteCount);
  std::vector<uint8_t> idx(static_cast<size_t>(w));
  bool allAlphaZero = true;
  // Once the stream is exhausted every colour row decodes alike: the first such row is copied to the rest.
  std::vector<uint8_t> same, sameMask;
  for (int32_t i = 0; i < h; ++i) {
    const int32_t y = h - 1 - i;
    uint8_t* d = bmp.Scanline(y);
    uint8_t* m = mask && im.bits == 32 ? mask->Scanline(y) : nullptr;
    if (!same.empty()) {
      std::memcpy(d, same.data(), same.size());
      if (m) std::memcpy(m, sameMask.data(), sameMask.size());
      continue;
    }
    const bool got = ReadFill(s, row.data(), colorLen) > 0;
    switch (im.bits) {
      case 1:
        std::memcpy(d, row.data(), size_t(std::min<int64_t>(colorLen, bmp.RowLen())));
        break;
      case 4:
      case 8: {
        const uint8_t* indexes = row.data();
        if (im.bits == 4) {
          UnpackNibbles(row.data(), idx.data(), w);
          indexes = idx.data();
        }
        if (format == ie8p) {
          std::memcpy(d, indexes, size_t(w));
        } else {
          IndexesToRgb(indexes, d, w, lut);
        }
        break;
      }
      case 24:
        std::memcpy(d, row.data(), size_t(w) * 3);
        break;
      case 32: {
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(d + 3 * size_t(x), &row[4 * size_t(x)], 3);
          const uint8_t a = row[4 * size_t(x) + 3];
          allAlphaZero &= a == 0;
          if (m) m[x] = a;
        }
        break;
      }
    }
    if (!got) {
      same.assign(d, d + bmp.RowLen());
      if (m) sameMask.assign(m, m + w);
    }
  }

  // AND rows. True-colour images may lack them; their mask then stays as decoded.
  const bool trueColor = im.bits >= 24;
  if (trueColor) {
    if (!mask || (im.bits == 32 && !allAlphaZero)) return;
    if (s.Remaining() < int64_t(h) * andLen) return;
  }
  const bool whiteBackground = im.background.r == 255 && im.background.g == 255 && im.background.b == 255;
  for (int32_t i = 0; i < h; ++i) {
    const int32_t y = h - 1 - i;
    ReadFill(s, row.data(), andLen);
    uint8_t* m = mask ? mask->Scanline(y) : nullptr;
    if (trueColor) {
      for (int32_t x = 0; x < w; ++x) m[x] = (row[size_t(x) >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
      continue;
    }
    uint8_t* d = nullptr;
    for (int32_t x = 0; x < w; ++x) {
      if (!((row[size_t(x) >> 3] >> (7 - (x & 7))) & 1)) continue;
      if (m) m[x] = 0;
      if (!d) d = bmp.Scanline(y);
      if (format == ie1g) {
        // On white, a transparent pixel with its colour bit set inverts the screen: show it black.
        if (whiteBackground) d[x >> 3] ^= uint8_t(0x80 >> (x & 7));
      } else if (format == ie24RGB) {
        d[3 * x] = im.background.b, d[3 * x + 1] = im.background.g, d[3 * x + 2] = im.background.r;
      }
    }
  }
}

// Before anything is allocated: refuses depths that decode nothing, and a size the rest of the stream cannot
// begin to fill (colour rows are stored raw; the AND rows may be missing).
bool CheckIconClaim(TStream& s, int32_t w, int32_t h, int32_t bits, TProgressRec& progress) {
  if (!(bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32))
    return SetAborting(progress, "this icon's bit depth is not supported"), false;
  if (w == 0 || h == 0) return SetAborting(progress, "the image has no pixels (width or height 0)"), false;
  if (!FitsPixelLimit(progress, w, h))
    return SetAborting(progress, "the image is larger than the pixel limit"), false;
  const int64_t colorLen = StoredRowLen(w, bits);
  if (colorLen < 0) return SetAborting(progress, "the icon's rows are too long"), false;
  const int64_t available = s.Remaining();
  if (available <= 0) return SetAborting(progress, "the file holds no pixel data"), false;
  const int64_t imageBytes = SaturatingMul(int64_t(w) * (bits == 1 ? 1 : 4), h);
  if (!ClaimIsBacked(SaturatingMul(colorLen, h), available, imageBytes))
    return SetAborting(progress, kUnbackedClaimReason), false;
  return true;
}

// An opaque 8-bit mask of the image size in AlphaMask (reusing one passed in); null when it cannot be had.
TIEMask* PrepareMask(std::unique_ptr<TIEMask>& alphaMask, int32_t w, int32_t h,
                     const TProgressRec& progress) {
  if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
  if (!alphaMask->AllocateBits(w, h, 8, PixelLimit(progress))) {
    alphaMask.reset();
    return nullptr;
  }
  alphaMask->Fill(255);
  alphaMask->SetFull(false);
  return alphaMask.get();
}

// A mostly transparent 256-pixel image: its alpha goes into the bitmap, which is cropped to the opaque part.
void CropToContent(TIEBitmap& bmp, TIEMask& mask) {
  mask.SyncFull();
  const TRect r = mask.NonZeroRect();
  const int32_t cw = r.Right - r.Left + 1, ch = r.Bottom - r.Top + 1;
  if (r.Left < 0 || r.Top < 0 || cw <= 0 || ch <= 0 || r.Right >= bmp.Width() || r.Bottom >= bmp.Height())
    return;
  std::vector<uint8_t> pixels(size_t(cw) * 3 * size_t(ch)), alpha(size_t(cw) * size_t(ch));
  for (int32_t y = 0; y < ch; ++y) {
    std::memcpy(&pixels[size_t(y) * 3 * size_t(cw)], bmp.Scanline(r.Top + y) + 3 * size_t(r.Left),
                3 * size_t(cw));
    std::memcpy(&alpha[size_t(y) * size_t(cw)], mask.Scanline(r.Top + y) + r.Left, size_t(cw));
  }
  if (!bmp.Allocate(cw, ch, ie24RGB, -1, 255)) return;
  TIEBitmap* a = bmp.AlphaChannel();
  for (int32_t y = 0; y < ch; ++y) {
    std::memcpy(bmp.Scanline(y), &pixels[size_t(y) * 3 * size_t(cw)], 3 * size_t(cw));
    if (a) std::memcpy(a->Scanline(y), &alpha[size_t(y) * size_t(cw)], size_t(cw));
  }
}

}  // namespace

namespace {

// The header's image count, or the entries the directory holds when it announces more; the rest are not
// there to be opened.
int32_t FittingCount(TStream& s, uint16_t type, int32_t declared, TIOParams& params) {
  const int32_t fit = CheckIconDirectory(s, type);
  if (fit <= 0 || fit >= declared) return declared;
  params.AddLoadWarning("the directory announces " + std::to_string(declared) + " images but holds " +
                        std::to_string(fit));
  return fit;
}

}  // namespace

void ReadICOStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIconReadOptions& Options) {
  const bool ParamsOnly = Options.ParamsOnly, IgnoreAlpha = Options.IgnoreAlpha;
  const TIconCornerImages corners = Options.CornerImages;
  const int64_t start = Stream.Position();
  const bool resource = IOParams.IsResource;
  DirEntry entry;
  int32_t count = 1;
  bool anyWidthByte = false;

  if (!resource) {
    uint8_t fh[6];
    if (Stream.Read(fh, 6) != 6) return SetAborting(Progress, "the file ends inside its header");
    if (LoadLE16(fh) == 19778) {  // "BM": a plain bitmap named as an icon
      Stream.SetPosition(start);
      return ReadBMPStream(
          Stream, Bitmap, IOParams, Progress, AlphaMask,
          {.BlockSize = Stream.Size() - start, .ParamsOnly = ParamsOnly, .IgnoreAlpha = IgnoreAlpha});
    }
    count = LoadLE16(fh + 4);
    Stream.SetPosition(start);
    count = FittingCount(Stream, 1, count, IOParams);
    Stream.SetPosition(start + 6);
    const int32_t index = IOParams.ICO_ImageIndex();
    if (index < 0 || index >= count) return SetAborting(Progress, "the icon file has no such image");
    IOParams.SetImageCount(count);
    std::fill(std::begin(IOParams.ICO_Sizes), std::end(IOParams.ICO_Sizes), TIOParams::IcoSize{});
    for (int32_t i = 0; i < std::min(count, 32); ++i) {
      DirEntry e;
      if (!ReadEntry(Stream, start, i, e)) break;
      if (e.reserved != 0 && e.width != e.height)
        return SetAborting(Progress, "the ICO directory is damaged");
      IOParams.ICO_Sizes[i] = {e.width ? e.width : 256, e.height ? e.height : 256};
      IOParams.ICO_BitCount[i] = e.bitsOrHotY ? e.bitsOrHotY : e.colorCount ? CeilLog2(e.colorCount) : 24;
      anyWidthByte |= e.width != 0;
    }
    if (!ReadEntry(Stream, start, index, entry)) return SetAborting(Progress, "the ICO directory is damaged");
    if (start + int64_t(entry.dataOffset) + 40 >= Stream.Size())
      return SetAborting(Progress, "the icon's image data lies beyond the end of the file");
    Stream.SetPosition(start + entry.dataOffset);
  } else {
    IOParams.SetImageCount(1);
  }

  // The image: PNG, or an info header with colour and AND rows.
  uint8_t hb[56]{};
  if (Stream.Read(hb, 40) != 40) return SetAborting(Progress, "the file ends inside the image header");
  if (std::equal(kPngSignature, kPngSignature + 8, hb)) {
    // The PNG's own header (IHDR: width, height, bit depth, colour type) against the deflate data that can
    // follow it: at most 1032 bytes of rows per compressed byte.
    const int64_t w = LoadBE32(hb + 16), h = LoadBE32(hb + 20);
    static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const int channels = hb[25] < 7 ? std::max(kChannels[hb[25]], 1) : 4;
    const int64_t rowBytes = 1 + (w * channels * std::max<int>(hb[24], 1) + 7) / 8;
    if (!ClaimIsBacked(SaturatingMul(rowBytes, h), SaturatingMul(Stream.Remaining() + 40, 1032),
                       SaturatingMul(4 * w, h)))
      return SetAborting(Progress, kUnbackedClaimReason);
    Stream.Seek(-40, TSeekOrigin::soCurrent);
    // The PNG reader always decodes pixels; a params-only call gets a scratch bitmap.
    TIEBitmap scratch;
    scratch.SetPixelLimit(PixelLimit(Progress));
    DecodePngStream(Stream, Bitmap ? Bitmap : &scratch, IOParams, Progress, false);
    IOParams.SetImageCount(count);
    IOParams.ICO_Format = ieifPNG;
    return;
  }
  IOParams.ICO_Format = ieifICO;
  const InfoHeader h = ParseInfoHeader(hb);
  if (resource) {
    IOParams.SetImageIndex(0);
    IOParams.ICO_Sizes[0] = {h.width, h.height / 2};
  }
  UpdateDpiFromPpm(IOParams, h.ppmX, h.ppmY);

  int32_t bits = h.bits ? h.bits : entry.bitsOrHotY;
  if (bits == 0) {
    if (entry.colorCount == 0) return SetAborting(Progress, "the image gives no bit depth");
    bits = CeilLog2(entry.colorCount);
  }
  if (bits > 8) {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = bits == 32 ? 4 : 3;
  } else {
    IOParams.BitsPerSample = bits;
    IOParams.SamplesPerPixel = 1;
  }

  int32_t w = entry.width, ht = entry.height;
  const int32_t hw = h.width, hh = h.height / 2;
  // The header describes how the rows are laid out; a directory entry that disagrees with a plausible
  // header, in either dimension, would have the mask rows decoded as colour.
  const bool plausible = hw < 2048 && hh < 2048;
  if ((w != hw && hw > 255) || (ht != hh && hh > 255) || entry.width == 0 || entry.height == 0 ||
      (w != hw && hw != 0 && plausible) || (ht != hh && hh > 0 && plausible)) {
    w = hw, ht = hh;
  }
  if (w < 0 || ht < 0) return SetAborting(Progress, "the icon's size is negative");

  std::vector<TRGB> palette;
  if (bits <= 8) {
    palette = ReadPalette(Stream, 1 << bits, 4);
    IOParams.InitColorMap(int32_t(palette.size()), palette.data());
  }
  IOParams.Width = IOParams.OriginalWidth = w;
  IOParams.Height = IOParams.OriginalHeight = ht;
  if (ParamsOnly || !Bitmap) return;

  TIEPixelFormat format = bits == 1 ? ie1g : ie24RGB;
  if (IOParams.NativePixelFormat) {
    if (bits == 4 || bits == 8) {
      format = ie8p;
    } else if (bits != 1 && bits != 24 && bits != 32) {
      throw EIEException("Unsupported pixel format");
    }
  }
  if (!CheckIconClaim(Stream, w, ht, bits, Progress)) return;
  if (!Bitmap->Allocate(w, ht, format, -1, 255))
    return SetAborting(Progress, "not enough memory for the image");
  if (format == ie8p) {
    for (size_t i = 0; i < palette.size(); ++i) Bitmap->SetPalette(int32_t(i), palette[i]);
    Bitmap->SetPaletteUsed(1 << bits);
  }
  TIEMask* mask = nullptr;
  if (!IgnoreAlpha) mask = PrepareMask(AlphaMask, w, ht, Progress);

  IconImage im{w, ht, bits, palette.data(), int32_t(palette.size()), IOParams.ICO_Background};
  DecodeIconImage(Stream, *Bitmap, mask, im);
  if (mask && MaskIsOpaque(*mask)) {
    AlphaMask.reset();
    mask = nullptr;
  }

  if (corners != TIconCornerImages::Keep && bits == 32 && ht == 256 && !anyWidthByte && mask) {
    // Scanning from the bottom, the first row with any opacity.
    int32_t firstOpaqueRow = -1;
    for (int32_t y = ht - 1; y >= 0 && firstOpaqueRow < 0; --y) {
      const uint8_t* m = mask->Scanline(y);
      if (std::any_of(m, m + w, [](uint8_t v) { return v != 0; })) firstOpaqueRow = y;
    }
    if (firstOpaqueRow >= 0 && firstOpaqueRow < 66) {
      if (corners == TIconCornerImages::Refuse)
        return SetAborting(Progress, "the 256-pixel icon is empty but for one corner");
      CropToContent(*Bitmap, *mask);
      IOParams.Width = Bitmap->Width();
      IOParams.Height = Bitmap->Height();
      AlphaMask.reset();
    }
  }
}

void ReadCURStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIconReadOptions& Options) {
  const bool ParamsOnly = Options.ParamsOnly, IgnoreAlpha = Options.IgnoreAlpha;
  const int64_t start = Stream.Position();
  const bool resource = IOParams.IsResource;
  DirEntry entry;
  if (resource) {
    uint8_t hs[4];
    if (Stream.Read(hs, 4) != 4) return SetAborting(Progress, "the file ends inside its header");
    IOParams.CUR_XHotSpot = LoadLE16(hs);
    IOParams.CUR_YHotSpot = LoadLE16(hs + 2);
  } else {
    uint8_t fh[6];
    if (Stream.Read(fh, 6) != 6) return SetAborting(Progress, "the file ends inside its header");
    Stream.SetPosition(start);
    const int32_t count = FittingCount(Stream, 2, LoadLE16(fh + 4), IOParams);
    Stream.SetPosition(start + 6);
    const int32_t index = IOParams.CUR_ImageIndex();
    // A frame that is not there is a failed load, as for icons.
    if (index < 0 || index >= count) return SetAborting(Progress, "the cursor file has no such image");
    IOParams.SetImageCount(count);
    if (!ReadEntry(Stream, start, index, entry)) return SetAborting(Progress, "the CUR directory is damaged");
    IOParams.CUR_XHotSpot = entry.planesOrHotX;
    IOParams.CUR_YHotSpot = entry.bitsOrHotY;
    Stream.SetPosition(start + entry.dataOffset);
  }

  uint8_t hb[56]{};
  if (Stream.Read(hb, 40) != 40) return SetAborting(Progress, "the file ends inside the image header");
  const InfoHeader h = ParseInfoHeader(hb);
  int32_t w = entry.width ? entry.width : 256, ht = entry.height ? entry.height : 256;
  if (resource) w = h.width, ht = h.height / 2;
  if (w < 0 || ht < 0) return SetAborting(Progress, "the cursor's size is negative");
  IOParams.Width = IOParams.OriginalWidth = w;
  IOParams.Height = IOParams.OriginalHeight = ht;
  IOParams.SamplesPerPixel = 1;
  UpdateDpiFromPpm(IOParams, h.ppmX, h.ppmY);

  int32_t bits = h.bits;
  if (bits == 0) {
    if (entry.colorCount == 0) return SetAborting(Progress, "the image gives no bit depth");
    bits = CeilLog2(entry.colorCount);
  }
  IOParams.BitsPerSample = bits;
  const int64_t colors = entry.colorCount ? (entry.colorCount == 255 ? 256 : entry.colorCount)
                                          : (bits < 63 ? int64_t(1) << bits : INT64_MAX);
  std::vector<TRGB> palette;
  if (colors <= 256) {
    palette = ReadPalette(Stream, int32_t(colors), 4);
    IOParams.InitColorMap(int32_t(palette.size()), palette.data());
  }
  if (ParamsOnly || !Bitmap) return;

  // The 1-bit layout follows the data's depth: 1-bit rows cannot fill a colour bitmap, nor deeper rows a
  // bilevel one.
  const TIEPixelFormat format = bits == 1 ? ie1g : ie24RGB;
  if (!CheckIconClaim(Stream, w, ht, bits, Progress)) return;
  if (!Bitmap->Allocate(w, ht, format, -1, 255))
    return SetAborting(Progress, "not enough memory for the image");
  TIEMask* mask = IgnoreAlpha ? nullptr : PrepareMask(AlphaMask, w, ht, Progress);
  IconImage im{w, ht, bits, palette.data(), int32_t(palette.size()), IOParams.CUR_Background};
  DecodeIconImage(Stream, *Bitmap, mask, im);
}

}  // namespace lightbox
