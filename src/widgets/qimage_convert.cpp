#include "widgets/qimage_convert.h"

#include <algorithm>
#include <vector>

#include "image/iebitmap.h"

namespace lightbox {

QImage IEBitmapToQImage(const TIEBitmap& bitmap, int minWidth, int minHeight) {
  if (bitmap.IsEmpty() || bitmap.PixelFormat() == ieNull) return {};
  const int w = bitmap.Width(), h = bitmap.Height();
  const int stepX = minWidth > 0 ? std::max(1, w / minWidth) : 1;
  const int stepY = minHeight > 0 ? std::max(1, h / minHeight) : 1;
  const int step = std::min(stepX, stepY);  // one step for both axes keeps the aspect ratio
  const int outW = (w + step - 1) / step, outH = (h + step - 1) / step;

  const bool rgbaBytes = bitmap.PixelFormat() == ie32RGB && bitmap.AlphaLocation() == iaRGBA;
  const TIEBitmap* alpha = bitmap.AlphaChannelOpt();
  if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != ie8g)) alpha = nullptr;
  const bool hasAlpha = rgbaBytes || alpha;

  QImage out(outW, outH, hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (out.isNull()) return {};
  std::vector<TRGB> row(static_cast<size_t>(w));
  for (int oy = 0; oy < outH; ++oy) {
    const int y = oy * step;
    bitmap.RowToRGB(y, row.data());
    // RowToRGB may remap rows; ask for the row again after it.
    const uint8_t* a = nullptr;
    int aStride = 1;
    if (rgbaBytes) {
      a = bitmap.Scanline(y) + 3;
      aStride = 4;
    } else if (alpha) {
      a = alpha->Scanline(y);
    }
    auto* d = reinterpret_cast<QRgb*>(out.scanLine(oy));
    for (int ox = 0; ox < outW; ++ox) {
      const int x = ox * step;
      const TRGB c = row[size_t(x)];
      d[ox] = qRgba(c.r, c.g, c.b, a ? a[size_t(x) * aStride] : 255);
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
