// The camera-raw load and params-only bodies.
#include "formats/format_row.h"
#include "formats/raw/raw_reader.h"
#include "platform/format_services.h"

namespace lightbox {

int LoadBodyRAW(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  DecodeCameraRawStream(ctx.Stream, &ctx.Bitmap, ctx.Params, false, ctx.Progress);
  return 0;
}

void ParamsBodyRAW(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeCameraRawStream(stream, nullptr, params, true, progress);
}

namespace {

TIOFileType ProbeRaw(TStream& s) {
  return IECameraRawEngineProbe(s) ? ioRAW : ioUnknown;
}

}  // namespace

TIEFormatRows RawFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioRAW, "Camera Raw Image",
       "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
       "FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
       true, false, ielkOwn, LoadBodyRAW, ParamsBodyRAW, nullptr, nullptr, ProbeRaw},
  };
  return kRows;
}

}  // namespace lightbox
