// SVG through librsvg (platform/svg_service.h): registry row for the dispatch, drawn at the size
// the load asks for (formats/service_rows.h).
#include "formats/service_rows.h"
#include "formats/svg/svg_probe.h"
#include "platform/svg_service.h"

namespace lightbox {

namespace {

TIOFileType ProbeSVG(TStream& s) {
  return IsSVGStream(s) ? ioSVG : ioUnknown;
}

}  // namespace

TIEFormatRows SVGFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioSVG, "Scalable Vector Graphics", "SVG", true, true, ielkPlatform, DrawingLoadBody<IESvgDecode>,
       ServiceParamsBody<IESvgDecode>, nullptr, nullptr, ProbeSVG},
  };
  return kRows;
}

}  // namespace lightbox
