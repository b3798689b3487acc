// HD Photo / JPEG XR through the imaging service's JPEG XR codec (platform/jxr_service.h): registry
// row for the dispatch. The row is registered only while the imaging service is available; the content
// probe is the HD Photo directory probe of the TIFF family.
#include "formats/service_rows.h"
#include "platform/jxr_service.h"

namespace lightbox {

TIEFormatRows JXRFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioHDP, "Microsoft HD Photo", "HDP;WDP;JXR", true, true, ielkPlatform, ServiceLoadBody<IEJxrDecode>,
       ServiceParamsBody<IEJxrDecode>, ServiceCountFrames<IEJxrFrameCount>},
  };
  return kRows;
}

}  // namespace lightbox
