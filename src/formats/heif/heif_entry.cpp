// HEIF/HEIC, AVIF and image sequences through the imaging service's HEIF codec
// (platform/heif_service.h): registry row, load body and frame counter for the dispatch. The row
// is registered only while the imaging service is available.
#include "formats/format_row.h"
#include "formats/service_rows.h"
#include "image/iebitmap.h"
#include "platform/heif_service.h"
#include "platform/service_image.h"

namespace lightbox {

namespace {

int LoadBody(TIELoadContext& ctx) {
  RunServiceDecode(IEHeifDecode, ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  return 0;
}

void ParamsBody(TStream& stream, TIOParams& params, TProgressRec& progress) {
  RunServiceDecode(IEHeifDecode, stream, nullptr, params, progress, true);
}

int32_t CountFrames(TStream& stream) {
  return RunServiceCount(IEHeifImageCount, stream);
}

}  // namespace

TIEFormatRows HEIFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, true,
       ielkPlatform, LoadBody, ParamsBody, CountFrames, nullptr, ProbeImagingService<ioHEIF>},
  };
  return kRows;
}

}  // namespace lightbox
