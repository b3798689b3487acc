// JPEG XL through the imaging service's JPEG XL codec (platform/jxl_service.h), as the service's
// "other images" entry 99 (extension JXL by default, see WICFileTypes): registry row for the dispatch. The
// row is registered only while the imaging service is available.
#include "formats/service_rows.h"
#include "platform/jxl_service.h"

namespace lightbox {

TIEFormatRows JXLFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioOtherWIC, "Other Windows Images", "", true, false, ielkPlatform, ServiceLoadBody<IEJxlDecode>,
       ServiceParamsBody<IEJxlDecode>, ServiceCountFrames<IEJxlFrameCount>, nullptr,
       ProbeImagingService<ioOtherWIC>},
  };
  return kRows;
}

}  // namespace lightbox
