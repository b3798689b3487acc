// WebP, still and animated, through the WebP engine (platform/webp_engine.h): its registry row for
// the dispatch.
#include "formats/service_rows.h"
#include "formats/webp/webp_probe.h"
#include "platform/format_services.h"
#include "platform/webp_engine.h"

namespace lightbox {

namespace {

TIOFileType ProbeWebP(TStream& s) {
  return IsWebPStream(s) && IEWebPEngineActive() ? ioWEBP : ioUnknown;
}

}  // namespace

TIEFormatRows WebPFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioWEBP, "WebP", "WEBP", true, true, ielkPlatform, ServiceLoadBody<IEWebPDecode>,
       ServiceParamsBody<IEWebPDecode>, ServiceCountFrames<IEWebPFrameCount>, nullptr, ProbeWebP},
  };
  return kRows;
}

}  // namespace lightbox
