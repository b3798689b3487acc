// Windows Metafiles through libwmf (platform/wmf_service.h): registry row for the dispatch, drawn
// at the size the load asks for (formats/service_rows.h).
#include "formats/service_rows.h"
#include "formats/wmf/wmf_probe.h"
#include "platform/wmf_service.h"

namespace lightbox {

namespace {

TIOFileType ProbeWMF(TStream& s) {
  return IsWMFStream(s) ? ioWMF : ioUnknown;
}

}  // namespace

TIEFormatRows WMFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioWMF, "Windows Metafile", "WMF", true, false, ielkPlatform, DrawingLoadBody<IEWmfDecode>,
       ServiceParamsBody<IEWmfDecode>, nullptr, nullptr, ProbeWMF},
  };
  return kRows;
}

}  // namespace lightbox
