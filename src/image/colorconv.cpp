#include <cstring>

#include "image/ioparams.h"
#include "image/settings.h"

namespace lightbox {

// Placeholder for the default row converter: copies BGR rows and swaps RGB rows.
void DefaultConvertColor(void* in, TIECMSColorSpace inCs, void* out, TIECMSColorSpace outCs, int32_t width,
                         TIOParams*) {
  auto* s = static_cast<uint8_t*>(in);
  auto* d = static_cast<uint8_t*>(out);
  if (width <= 0) return;
  if (inCs == iecmsBGR && outCs == iecmsBGR) {
    std::memcpy(d, s, size_t(width) * 3);
  } else if (inCs == iecmsRGB && outCs == iecmsBGR) {
    for (int32_t x = 0; x < width; ++x) {
      d[3 * x] = s[3 * x + 2];
      d[3 * x + 1] = s[3 * x + 1];
      d[3 * x + 2] = s[3 * x];
    }
  }
}

}  // namespace lightbox
