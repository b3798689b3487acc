#include "image/settings.h"

namespace lightbox {

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings = [] {
    TIEGlobalSettings s;
    s.ConvertColorFunction = DefaultConvertColor;
    return s;
  }();
  return settings;
}

bool FitsPixelLimit(int64_t width, int64_t height, int64_t limit) {
  if (width <= 0 || height <= 0) return false;
  return width <= limit && height <= limit / width;
}

}  // namespace lightbox
