// Formats decoded by platform services: their registry rows, dispatch kind and frame counters. The
// services themselves live in platform/; where a service has no backend the dispatch fails the
// load cleanly. PDF, video and archives are families of their own (formats/pdf, video, archive), and so are
// WebP, HEIF, JPEG XR, JPEG XL, SVG and WMF (formats/webp, heif, jxr, jxl, svg, wmf). EMF has no decoder
// here.
#include "formats/format_row.h"
#include "formats/platform/platform_probes.h"
#include "formats/service_rows.h"
#include "platform/format_services.h"

namespace lightbox {

namespace {

TIOFileType ProbeEMF(TStream& s) {
  return IsEMFStream(s) ? ioEMF : ioUnknown;
}

TIOFileType ProbeZEV(TStream& s) {
  return IsVectorObjectsStream(s, IEVectorObjectsAvailable()) ? ioZEV : ioUnknown;
}

TIOFileType ProbeALL(TStream& s) {
  return IsVectorAdvancedStream(s, IEVectorObjectsAvailable()) ? ioALL : ioUnknown;
}

TIOFileType ProbeZEN(TStream& s) {
  return IsLayersStream(s) ? ioZEN : ioUnknown;
}

}  // namespace

TIEFormatRows PlatformFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioEMF, "Enhanced Metafile", "EMF", true, false, ielkPlatform, nullptr, nullptr, nullptr, nullptr,
       ProbeEMF},
      {ioPS, "PostScript", "PS;EPS", false, true},
      {ioZEV, "Vector Objects File", "ZEV", true, true, ielkVector, nullptr, nullptr, nullptr, nullptr,
       ProbeZEV},
      {ioALL, "Vector Advanced File", "ALL", true, true, ielkVector, nullptr, nullptr, nullptr, nullptr,
       ProbeALL},
      {ioZEN, "ZidorEr Layers", "ZEN;ZIDORER;LYR", true, true, ielkPlatform, nullptr, nullptr, nullptr,
       nullptr, ProbeZEN},
      // The imaging service's table is listed only when the service is there (the registry decides). Its
      // HD Photo, HEIF and "other images" (JPEG XL) rows, and WebP, live in their own families; it has no
      // DirectDraw Surface codec, so loads fail with the reason.
      {ioDDS, "DirectDraw Surface", "DDS", true, true, ielkPlatform, nullptr, nullptr, nullptr, nullptr,
       ProbeImagingService<ioDDS>},
  };
  return kRows;
}

}  // namespace lightbox
