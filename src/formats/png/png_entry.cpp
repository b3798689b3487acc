// The PNG family's rows for the dispatch (the bodies live beside the decoder in png_reader.cpp).
#include "formats/format_row.h"
#include "formats/png/apng.h"
#include "formats/png/png_probe.h"
#include "formats/png/png_reader.h"
#include "streams/probe_view.h"

namespace lightbox {

namespace {

TIOFileType ProbePNG(TStream& s) {
  return ProbeView(s).Size() >= 9 && IsPNGStream(s) ? ioPNG : ioUnknown;
}

}  // namespace

TIEFormatRows PNGFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioPNG, "Portable Network Graphics", "PNG", true, true, ielkOwn, LoadBodyPNG, ParamsBodyPNG,
       CountPngFrames, nullptr, ProbePNG},
  };
  return kRows;
}

}  // namespace lightbox
