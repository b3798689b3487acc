#include "formats/tiff/tiff_ycbcr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/settings.h"

namespace lightbox {

TIFFYCbCrCodes::TIFFYCbCrCodes(const TTIFFReaderContext& c) {
  const double* rbw = c.ReferenceBlackWhite;
  bool usable = true;
  for (int k = 0; k < 3; ++k) {
    const double black = rbw[2 * k], white = rbw[2 * k + 1];
    usable = usable && std::isfinite(black) && std::isfinite(white) && white - black >= 16 && black >= -1 &&
             white <= 256;
    if (k > 0) usable = usable && black >= 100 && black <= 156;
  }
  for (int k = 0; k < 3; ++k) {
    const double black = rbw[2 * k], white = rbw[2 * k + 1];
    // Luma spans 0-255 from black to white; chroma spans 127 either side of 128 from its zero (black) to
    // its largest value (white).
    const double scale = k == 0 ? 255.0 / (white - black) : 127.0 / (white - black);
    for (int v = 0; v < 256; ++v) {
      double out = v;
      if (usable) out = k == 0 ? (v - black) * scale : 128.0 + (v - black) * scale;
      map[k][v] = uint8_t(std::clamp(std::lround(out), 0L, 255L));
      identity = identity && map[k][v] == v;
    }
  }
}

void ConvertTIFFYCbCrRows(const TTIFFReaderContext& c, TIEBitmap& bmp) {
  if (bmp.PixelFormat() != ie24RGB) return;
  const TIFFYCbCrCodes codes(c);
  const TIEGlobalSettings& g = IEGlobalSettings();
  const TIEConvertColorFunction convert =
      g.ConvertColorFunction ? g.ConvertColorFunction : DefaultConvertColor;
  const int32_t w = bmp.Width();
  std::vector<uint8_t> t(size_t(w) * 3);
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    uint8_t* row = bmp.Scanline(y);
    for (size_t i = 0; i < t.size(); i += 3) {
      t[i] = codes.map[0][row[i]];
      t[i + 1] = codes.map[1][row[i + 1]];
      t[i + 2] = codes.map[2][row[i + 2]];
    }
    convert(t.data(), iecmsYCBCR, row, iecmsBGR, w, c.RefParams);
  }
}

}  // namespace lightbox
