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

}  // namespace lightbox
