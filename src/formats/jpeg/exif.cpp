#include "formats/jpeg/exif.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/tiff/tiff_reader.h"
#include "io/streams.h"

namespace lightbox {
namespace {

// Snapshot of a bitmap's rows (top row first), so that rows can be read in any order.
std::vector<uint8_t> SnapshotRows(TIEBitmap& b, size_t rowBytes) {
  std::vector<uint8_t> v(rowBytes * size_t(b.Height()));
  for (int32_t y = 0; y < b.Height(); ++y) std::memcpy(v.data() + rowBytes * size_t(y), b.Scanline(y), rowBytes);
  return v;
}

// Where target pixel (x, y) of the upright image comes from in the stored W x H image.
struct SourceOf {
  int32_t o, W, H;
  void operator()(int32_t x, int32_t y, int32_t& sx, int32_t& sy) const {
    switch (o) {
      case 2: sx = W - 1 - x; sy = y; break;
      case 3: sx = W - 1 - x; sy = H - 1 - y; break;
      case 4: sx = x; sy = H - 1 - y; break;
      case 5: sx = y; sy = x; break;                  // transpose
      case 6: sx = y; sy = H - 1 - x; break;          // turn clockwise
      case 7: sx = W - 1 - y; sy = H - 1 - x; break;  // transverse
      case 8: sx = W - 1 - y; sy = x; break;          // turn counter-clockwise
      default: sx = x; sy = y; break;
    }
  }
};

// Writes the reoriented pixels of a snapshot into b (already allocated at the target size).
void WriteReoriented(TIEBitmap& b, const std::vector<uint8_t>& src, size_t srcRowBytes, int32_t bitCount,
                     const SourceOf& map) {
  const int32_t w = b.Width(), h = b.Height();
  const size_t bpp = size_t(bitCount / 8);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* d = b.Scanline(y);
    int32_t sx, sy;
    if (bitCount == 1) {
      std::memset(d, 0, size_t((w + 7) / 8));
      for (int32_t x = 0; x < w; ++x) {
        map(x, y, sx, sy);
        const uint8_t* row = src.data() + srcRowBytes * size_t(sy);
        if (row[sx >> 3] & (0x80 >> (sx & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else {
      for (int32_t x = 0; x < w; ++x) {
        map(x, y, sx, sy);
        std::memcpy(d + bpp * size_t(x), src.data() + srcRowBytes * size_t(sy) + bpp * size_t(sx), bpp);
      }
    }
  }
}

}  // namespace

bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader) {
  if (!Data) return false;
  size_t start = 0;
  if (CheckHeader) {
    if (Length < 6 || std::memcmp(Data, "Exif", 5) != 0) return false;
    start = 6;
  }
  TMemoryStream tiff(Data + start, Length - start);
  TIOParams scratch;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  int32_t numi = 0;
  ReadTIFFStream(nullptr, tiff, numi, scratch, progress, true, mask, false, false, false, true);
  // The EXIF group moves as one; the resolution it carries may move the DPI, which callers settle.
  IOParams.AssignEXIF(scratch);
  IOParams.SetEXIF_XResolution(scratch.EXIF_XResolution());
  IOParams.SetEXIF_YResolution(scratch.EXIF_YResolution());
  IOParams.EXIF_HasEXIFData = true;

  if (!IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  TIEBitmap& thumb = *IOParams.EXIF_Bitmap;
  thumb.FreeImage(true);
  if (numi > 0) {
    scratch.SetImageIndex(std::min(numi - 1, 1));
    aborting = false;
    mask.reset();
    tiff.SetPosition(0);
    int32_t pages = 0;
    ReadTIFFStream(&thumb, tiff, pages, scratch, progress, false, mask, false, true, true, false);
    if (aborting) thumb.FreeImage(true);
  }
  if (!thumb.IsEmpty()) ApplyExifOrientation(thumb, IOParams.TIFF_Orientation());
  return true;
}

void ApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation) {
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return;
  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  const TIEPixelFormat format = Bitmap.PixelFormat();
  const int32_t bitCount = Bitmap.BitCount();
  if (bitCount != 1 && bitCount % 8 != 0) return;
  const SourceOf map{Orientation, W, H};
  const bool swap = Orientation >= 5;
  const size_t rowBytes = bitCount == 1 ? size_t((W + 7) / 8) : size_t(W) * size_t(bitCount / 8);

  std::vector<uint8_t> pixels = SnapshotRows(Bitmap, rowBytes);
  std::vector<uint8_t> alpha;
  TIEBitmap* a = Bitmap.AlphaChannelOpt();
  const bool hasAlpha = a && !a->IsEmpty();
  if (hasAlpha) alpha = SnapshotRows(*a, size_t(W));
  const TIEArrayOfTRGB palette = Bitmap.GetPaletteBuffer();
  const int32_t paletteUsed = Bitmap.PaletteUsed();

  if (!Bitmap.Allocate(swap ? H : W, swap ? W : H, format)) return;
  Bitmap.GetPaletteBuffer() = palette;
  Bitmap.SetPaletteUsed(paletteUsed);
  WriteReoriented(Bitmap, pixels, rowBytes, bitCount, map);
  if (hasAlpha) WriteReoriented(*Bitmap.AlphaChannel(), alpha, size_t(W), 8, map);
}

}  // namespace lightbox
