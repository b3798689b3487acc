// Windows Metafiles through libwmf (platform/wmf_service.h): registry row for the dispatch, drawn
// at the size the load asks for (formats/service_rows.h).
#include "formats/service_rows.h"
#include "platform/wmf_service.h"

namespace lightbox {

TIEFormatRows WMFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioWMF, "Windows Metafile", "WMF", true, false, ielkPlatform, DrawingLoadBody<IEWmfDecode>,
       ServiceParamsBody<IEWmfDecode>},
  };
  return kRows;
}

}  // namespace lightbox
