// HD Photo / JPEG XR through the imaging service's JPEG XR codec (platform/jxr_service.h): registry
// row for the dispatch. The row is registered only while the imaging service is available; the content
// probe is the HD Photo directory probe of the TIFF family.
#include "formats/service_rows.h"
#include "formats/tiff/tiff_probe.h"
#include "platform/jxr_service.h"

namespace lightbox {

namespace {

TIOFileType ProbeHDP(TStream& s) {
  return IsHDPStream(s) ? ioHDP : ioUnknown;
}

}  // namespace

TIEFormatRows JXRFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioHDP, "Microsoft HD Photo", "HDP;WDP;JXR", true, true, ielkPlatform, ServiceLoadBody<IEJxrDecode>,
       ServiceParamsBody<IEJxrDecode>, ServiceCountFrames<IEJxrFrameCount>, nullptr, ProbeHDP},
  };
  return kRows;
}

}  // namespace lightbox
