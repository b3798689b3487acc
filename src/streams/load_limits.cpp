#include "streams/load_limits.h"

#include <algorithm>

#include "image/settings.h"
#include "os/parallel.h"

namespace lightbox {

namespace {

int32_t ThreadsFor(int32_t setting) {
  const int32_t cores = PlatformCoreCount();
  return setting <= 0 ? cores : std::min(setting, cores);
}

}  // namespace

TIELoadLimits TIELoadLimits::Resolved() const {
  const TIEGlobalSettings& g = IEGlobalSettings();
  TIELoadLimits r;
  r.MaxImagePixels = MaxImagePixels < 0 ? g.MaxImagePixels : MaxImagePixels;
  r.DecodeThreads = ThreadsFor(DecodeThreads < 0 ? g.DecodeThreads : DecodeThreads);
  return r;
}

int32_t TIELoadLimits::Threads() const {
  return ThreadsFor(DecodeThreads);
}

bool TIELoadLimits::FitsPixels(int64_t width, int64_t height) const {
  return FitsPixelLimit(width, height, MaxImagePixels);
}

}  // namespace lightbox
