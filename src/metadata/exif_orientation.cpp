/*
 * Turns bitmaps and masks upright by building a second image and then replacing the caller's with
 * it. Both overloads reject orientations that change nothing, allocate the output with its sides
 * swapped for 5 to 8, and pass row accessors to one shared remapper, which looks up the source of
 * each destination pixel. The bitmap overload calls itself for the alpha channel. If the output
 * cannot be allocated, the caller's image stays as it was.
 */
#include "metadata/exif_orientation.h"

#include <cstring>
#include <vector>

namespace lightbox {

namespace {

// Source pixel of destination (x, y) for an image of w x h source pixels.
inline void SourceOf(int32_t o, int32_t x, int32_t y, int32_t w, int32_t h, int32_t& sx, int32_t& sy) {
  // For o = 6 and a 3 x 2 source, destination (0, 0) reads source (0, 1): the bottom-left pixel
  // moves to the top left, a clockwise quarter turn.
  switch (o) {
    case 2:
      sx = w - 1 - x, sy = y;
      break;
    case 3:
      sx = w - 1 - x, sy = h - 1 - y;
      break;
    case 4:
      sx = x, sy = h - 1 - y;
      break;
    case 5:
      sx = y, sy = x;
      break;
    case 6:
      sx = y, sy = h - 1 - x;
      break;
    case 7:
      sx = w - 1 - y, sy = h - 1 - x;
      break;
    default:
      sx = w - 1 - y, sy = x;
      break;  // 8
  }
}

// Remaps rows of bitsPerPixel-bit pixels; getRow/putRow reach the rows of the source and the target.
template <typename GetRow, typename PutRow>
void Remap(int32_t o, int32_t w, int32_t h, int bitsPerPixel, size_t rowLen, size_t outRowLen, GetRow getRow,
           PutRow putRow) {
  // One destination row can draw on every source row (5 to 8 read down a column), so the source is
  // first gathered into one block.
  std::vector<uint8_t> src(rowLen * size_t(h));
  for (int32_t y = 0; y < h; ++y) std::memcpy(src.data() + size_t(y) * rowLen, getRow(y), rowLen);
  const bool swap = o >= 5;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  std::vector<uint8_t> row(outRowLen, 0);
  const size_t bpp = size_t(bitsPerPixel / 8);
  for (int32_t y = 0; y < nh; ++y) {
    // The 1-bit branch only sets bits, so ones left from the previous row would show through
    // without this.
    std::fill(row.begin(), row.end(), 0);
    for (int32_t x = 0; x < nw; ++x) {
      int32_t sx, sy;
      SourceOf(o, x, y, w, h, sx, sy);
      const uint8_t* s = src.data() + size_t(sy) * rowLen;
      if (bitsPerPixel == 1) {
        // The leftmost pixel is the high bit: sx = 10 is byte 1, shifted down by 5.
        if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(row.data() + size_t(x) * bpp, s + size_t(sx) * bpp, bpp);
      }
    }
    putRow(y, row.data());
  }
}

}  // namespace

void ApplyExifOrientation(TIEBitmap& bmp, int32_t o) {
  if (o < 2 || o > 8 || bmp.IsEmpty()) return;
  const int32_t w = bmp.Width(), h = bmp.Height();
  const bool swap = o >= 5;
  TIEBitmap out;
  out.SetPixelLimit(bmp.PixelLimit());  // the limit the image was loaded under
  if (!out.Allocate(swap ? h : w, swap ? w : h, bmp.PixelFormat(), -1, 255)) return;
  if (bmp.PixelFormat() == ie8p)
    for (int32_t i = 0; i < 256; ++i) out.SetPalette(i, bmp.Palette(i));
  Remap(
      o, w, h, bmp.BitCount(), size_t(bmp.RowLen()), size_t(out.RowLen()),
      [&](int32_t y) { return bmp.Scanline(y); },
      [&](int32_t y, const uint8_t* r) { std::memcpy(out.Scanline(y), r, size_t(out.RowLen())); });
  TIEBitmap* alpha = bmp.AlphaChannelOpt();
  if (alpha && !alpha->IsEmpty()) {
    // The alpha channel is turned in place, then copied into out before out replaces bmp.
    ApplyExifOrientation(*alpha, o);
    TIEBitmap* oa = out.AlphaChannel();
    if (oa) oa->Assign(*alpha);
  }
  bmp.Assign(out);
}

void ApplyExifOrientation(TIEMask& mask, int32_t o) {
  if (o < 2 || o > 8 || mask.IsEmpty()) return;
  const int32_t w = mask.Width(), h = mask.Height();
  const bool swap = o >= 5;
  TIEMask out;
  // As many pixels as the mask already has, whatever the limit it was made under.
  const int64_t pixels = int64_t(w) * h;
  if (!out.AllocateBits(swap ? h : w, swap ? w : h, mask.BitsPerPixel(), pixels)) return;
  Remap(
      o, w, h, mask.BitsPerPixel(), size_t(mask.RowLen()), size_t(out.RowLen()),
      [&](int32_t y) { return mask.Scanline(y); },
      [&](int32_t y, const uint8_t* r) { std::memcpy(out.Scanline(y), r, size_t(out.RowLen())); });
  mask = std::move(out);
}

}  // namespace lightbox
