#include "formats/png/png_probe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/settings.h"
#include "platform/imaging_service.h"
#include "streams/probe_view.h"

namespace lightbox {

bool IsPNGStream(TStream& s) {
  switch (IEGlobalSettings().ActivePNGEngine) {
    case ieenNone:
      return false;
    case ieenWIC:
      return IEImagingServiceAvailable() && IEImagingServiceProbe(s, ioPNG);
    default: {
      ProbeView p(s);
      return p.Equals(0, "\x89PNG", 4);
    }
  }
}

}  // namespace lightbox
