// SVG through librsvg (platform/svg_service.h): registry row for the dispatch, drawn at the size
// the load asks for (formats/service_rows.h).
#include "formats/service_rows.h"
#include "platform/svg_service.h"

namespace lightbox {

TIEFormatRows SVGFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioSVG, "Scalable Vector Graphics", "SVG", true, true, ielkPlatform, DrawingLoadBody<IESvgDecode>,
       ServiceParamsBody<IESvgDecode>},
  };
  return kRows;
}

}  // namespace lightbox
