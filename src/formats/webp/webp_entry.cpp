// WebP, still and animated, through the WebP engine (platform/webp_engine.h): its registry row for
// the dispatch.
#include "formats/service_rows.h"
#include "platform/webp_engine.h"

namespace lightbox {

TIEFormatRows WebPFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioWEBP, "WebP", "WEBP", true, true, ielkPlatform, ServiceLoadBody<IEWebPDecode>,
       ServiceParamsBody<IEWebPDecode>, ServiceCountFrames<IEWebPFrameCount>},
  };
  return kRows;
}

}  // namespace lightbox
