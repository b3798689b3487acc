// Load and params-only bodies of the PNM and WBMP readers.
#include "formats/format_row.h"
#include "formats/pnm/pnm_probe.h"
#include "formats/pnm/pnm_reader.h"
#include "image/iebitmap.h"

namespace lightbox {

int LoadBodyPXM(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  ReadPXMStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  return 0;
}

void ParamsBodyPXM(TStream& stream, TIOParams& params, TProgressRec& progress) {
  ReadPXMStream(stream, nullptr, params, progress, true);
}

int LoadBodyWBMP(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  ReadWBMPStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  return 0;
}

void ParamsBodyWBMP(TStream& stream, TIOParams& params, TProgressRec& progress) {
  ReadWBMPStream(stream, nullptr, params, progress, true);
}

namespace {

TIOFileType ProbePXM(TStream& s) {
  return IsPNMStream(s) ? ioPXM : ioUnknown;
}

}  // namespace

TIEFormatRows PNMFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true, ielkOwn, LoadBodyPXM, ParamsBodyPXM, nullptr,
       nullptr, ProbePXM},
      {ioWBMP, "Wireless Bitmap", "WBMP", true, true, ielkOwn, LoadBodyWBMP, ParamsBodyWBMP},
  };
  return kRows;
}

}  // namespace lightbox
