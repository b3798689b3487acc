/*
 * Converts pictures between TIEBitmap and QImage and shrinks them by averaging. IEBitmapToQImage
 * reads each source row as RGB, joins it with that row's alpha, and either copies the pixels or
 * sums whole blocks before dividing. HalveQImage shrinks an existing QImage by two per call, and
 * QImageToIEBitmap writes colours and alpha into separate bitmaps. A QImage that cannot be
 * allocated comes back null, so callers need to test for it.
 */
#include "widgets/qimage_convert.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/iebitmap.h"

namespace lightbox {

namespace {

// Where a row's transparency lives: the fourth byte of RGBA pixels or the alpha channel's row (null: opaque).
struct TAlphaRow {
  const uint8_t* Bytes = nullptr;
  int Stride = 1;
};

}  // namespace

QImage IEBitmapToQImage(const TIEBitmap& bitmap, int minWidth, int minHeight) {
  if (bitmap.IsEmpty() || bitmap.PixelFormat() == ieNull) return {};
  const int w = bitmap.Width(), h = bitmap.Height();
  const int stepX = minWidth > 0 ? std::max(1, w / minWidth) : 1;
  const int stepY = minHeight > 0 ? std::max(1, h / minHeight) : 1;
  // Taking the smaller step never reduces a side below its minimum: 1000x600 with minimums 300 and
  // 100 gives steps 3 and 6, so 3 is used and the result is 334x200. A minimum of 0 on either axis
  // gives step 1, so nothing is reduced.
  const int step = std::min(stepX, stepY);  // one step for both axes keeps the aspect ratio
  const int outW = (w + step - 1) / step, outH = (h + step - 1) / step;

  const bool rgbaBytes = bitmap.PixelFormat() == ie32RGB && bitmap.AlphaLocation() == iaRGBA;
  const TIEBitmap* alpha = bitmap.AlphaChannelOpt();
  // An alpha channel of another size or format does not match the picture pixel for pixel, so it
  // is ignored and the bitmap counts as opaque unless its own fourth byte carries alpha.
  if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != ie8g)) alpha = nullptr;
  const bool hasAlpha = rgbaBytes || alpha;

  QImage out(outW, outH, hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (out.isNull()) return {};
  std::vector<TRGB> row(static_cast<size_t>(w));
  auto alphaRow = [&](int y) {
    // RowToRGB may remap rows; ask for the row after it.
    if (rgbaBytes) return TAlphaRow{bitmap.Scanline(y) + 3, 4};
    if (alpha) return TAlphaRow{alpha->Scanline(y), 1};
    return TAlphaRow{};
  };

  if (step == 1) {
    for (int y = 0; y < h; ++y) {
      bitmap.RowToRGB(y, row.data());
      const TAlphaRow a = alphaRow(y);
      auto* d = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const TRGB c = row[size_t(x)];
        d[x] = qRgba(c.r, c.g, c.b, a.Bytes ? a.Bytes[size_t(x) * a.Stride] : 255);
      }
    }
    return out;
  }

  // Reduced: each output pixel is the mean of its step x step block of source pixels (the blocks of the last
  // row and column may be cut off), so fine detail turns into its average tone instead of aliasing. Colours
  // of transparent pixels are weighted by their alpha, so they do not bleed into the visible ones.
  std::vector<uint64_t> sums(static_cast<size_t>(outW) * 4);
  for (int oy = 0; oy < outH; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const int y0 = oy * step, y1 = std::min(h, y0 + step);
    for (int y = y0; y < y1; ++y) {
      bitmap.RowToRGB(y, row.data());
      const TAlphaRow a = alphaRow(y);
      uint64_t* s = sums.data();
      // x runs on across the blocks, so each source row is read once from left to right.
      for (int x = 0, ox = 0; ox < outW; ++ox, s += 4) {
        const int xEnd = std::min(w, x + step);
        if (a.Bytes) {
          for (; x < xEnd; ++x) {
            const TRGB c = row[size_t(x)];
            const uint64_t al = a.Bytes[size_t(x) * a.Stride];
            s[0] += c.r * al;
            s[1] += c.g * al;
            s[2] += c.b * al;
            s[3] += al;
          }
        } else {
          for (; x < xEnd; ++x) {
            const TRGB c = row[size_t(x)];
            s[0] += c.r;
            s[1] += c.g;
            s[2] += c.b;
          }
        }
      }
    }
    auto* d = reinterpret_cast<QRgb*>(out.scanLine(oy));
    const uint64_t* s = sums.data();
    const uint64_t rows = uint64_t(y1 - y0);
    for (int ox = 0; ox < outW; ++ox, s += 4) {
      // Number of source pixels in the block, fewer at the edges: with w = 10 and step 4, the
      // third column covers 10 - 8 = 2 pixels per row.
      const uint64_t n = rows * uint64_t(std::min(w, (ox + 1) * step) - ox * step);
      if (hasAlpha) {
        const uint64_t al = s[3];
        if (al == 0) {
          d[ox] = qRgba(0, 0, 0, 0);
          continue;
        }
        // Colour is divided by the alpha sum and alpha by the pixel count, both rounded to
        // nearest. One opaque red pixel among four, the rest transparent, gives red 65025 / 255 =
        // 255 and alpha (255 + 2) / 4 = 64.
        d[ox] = qRgba(int((s[0] + al / 2) / al), int((s[1] + al / 2) / al), int((s[2] + al / 2) / al),
                      int((al + n / 2) / n));
      } else {
        d[ox] = qRgb(int((s[0] + n / 2) / n), int((s[1] + n / 2) / n), int((s[2] + n / 2) / n));
      }
    }
  }
  return out;
}

QImage HalveQImage(const QImage& image) {
  if (image.isNull()) return {};
  const QImage src = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                             : image.convertToFormat(QImage::Format_RGB32);
  const int w = src.width(), h = src.height();
  const int outW = (w + 1) / 2, outH = (h + 1) / 2;
  QImage out(outW, outH, src.format());
  if (out.isNull()) return {};
  for (int oy = 0; oy < outH; ++oy) {
    const auto* r0 = reinterpret_cast<const QRgb*>(src.constScanLine(2 * oy));
    // An odd last row is paired with itself, as an odd last column is below, so a height of 3
    // gives 2 rows without reading past the image.
    const auto* r1 = 2 * oy + 1 < h ? reinterpret_cast<const QRgb*>(src.constScanLine(2 * oy + 1)) : r0;
    auto* d = reinterpret_cast<QRgb*>(out.scanLine(oy));
    for (int ox = 0; ox < outW; ++ox) {
      const int x0 = 2 * ox, x1 = std::min(w - 1, x0 + 1);
      const QRgb p[4] = {r0[x0], r0[x1], r1[x0], r1[x1]};
      int sum[4] = {0, 0, 0, 0};
      for (const QRgb c : p) {
        sum[0] += qRed(c);
        sum[1] += qGreen(c);
        sum[2] += qBlue(c);
        sum[3] += qAlpha(c);
      }
      // qRgba only packs the bytes, so premultiplied means are stored as they are; opaque input
      // keeps alpha (1020 + 2) / 4 = 255.
      d[ox] = qRgba((sum[0] + 2) / 4, (sum[1] + 2) / 4, (sum[2] + 2) / 4, (sum[3] + 2) / 4);
    }
  }
  return out;
}

}  // namespace lightbox

namespace lightbox {

bool QImageToIEBitmap(const QImage& image, TIEBitmap& target) {
  if (image.isNull()) return false;
  const QImage src = image.convertToFormat(QImage::Format_ARGB32);
  if (!target.Allocate(src.width(), src.height(), ie24RGB)) return false;
  // Asked of the original image, because src is ARGB32 and reports an alpha channel whatever it
  // came from.
  const bool alpha = image.hasAlphaChannel();
  for (int y = 0; y < src.height(); ++y) {
    const auto* s = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    uint8_t* d = target.Scanline(y);
    for (int x = 0; x < src.width(); ++x) {
      d[3 * x] = uint8_t(qBlue(s[x]));
      d[3 * x + 1] = uint8_t(qGreen(s[x]));
      d[3 * x + 2] = uint8_t(qRed(s[x]));
    }
  }
  if (alpha) {
    TIEBitmap* a = target.AlphaChannel();
    if (!a) return true;
    for (int y = 0; y < src.height(); ++y) {
      const auto* s = reinterpret_cast<const QRgb*>(src.constScanLine(y));
      uint8_t* d = a->Scanline(y);
      for (int x = 0; x < src.width(); ++x) d[x] = uint8_t(qAlpha(s[x]));
    }
  }
  return true;
}

}  // namespace lightbox
