// The pixel limit and thread count one load runs under, carried by the load rather than read from the
// global settings, so two loads in one process can run under different limits at once.
#pragma once

#include <cstdint>

namespace lightbox {

struct TIELoadLimits {
  // Largest image, in pixels, any allocation for the image may have; negative = the global setting.
  int64_t MaxImagePixels = -1;
  // Threads one decode may use: 0 = one per core, 1 = the calling thread only, N = at most N (never more
  // than the cores); negative = the global setting.
  int32_t DecodeThreads = -1;

  // The values the load uses: negative fields taken from IEGlobalSettings(), DecodeThreads turned into a
  // thread count >= 1 by the one rule (0 -> PlatformCoreCount(), N -> min(N, cores)). The dispatch calls it
  // once when a load starts.
  TIELoadLimits Resolved() const;
  // The thread count by the same rule (>= 1); on a resolved value it is DecodeThreads.
  int32_t Threads() const;
  // Whether width x height (any sign, any size) is within MaxImagePixels (on a resolved value).
  bool FitsPixels(int64_t width, int64_t height) const;
};

}  // namespace lightbox
