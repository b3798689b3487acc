// Load and params-only bodies of the DICOM reader.
#include "formats/dicom/dicom_probe.h"
#include "formats/dicom/dicom_reader.h"
#include "formats/format_row.h"
#include "image/iebitmap.h"

namespace lightbox {

int LoadBodyDICOM(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  DecodeDicomStream(ctx.Stream, ctx.Params, &ctx.Bitmap, false, ctx.Progress);
  return 0;
}

void ParamsBodyDICOM(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeDicomStream(stream, params, nullptr, true, progress);
}

namespace {

TIOFileType ProbeDICOM(TStream& s) {
  return IsDICOMStream(s) ? ioDICOM : ioUnknown;
}

}  // namespace

TIEFormatRows DICOMFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true, ielkOwn, LoadBodyDICOM,
       ParamsBodyDICOM, CountDICOMFrames, nullptr, ProbeDICOM},
  };
  return kRows;
}

}  // namespace lightbox
