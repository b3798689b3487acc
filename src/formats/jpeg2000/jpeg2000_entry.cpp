// Entry points of the JPEG 2000 reader family (JP2 files and J2K code streams) for the load dispatcher.
#include "formats/format_row.h"
#include "formats/jpeg2000/jpeg2000_probe.h"
#include "formats/jpeg2000/jpeg2000_reader.h"

namespace lightbox {

namespace {

int LoadBody(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();  // the reader never produces one: drop what a previous image left
  DecodeJpeg2000Stream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress);
  return 0;
}

}  // namespace

int LoadBodyJP2(TIELoadContext& ctx) {
  return LoadBody(ctx);
}
void ParamsBodyJP2(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeJpeg2000Stream(stream, nullptr, params, progress, {.ParamsOnly = true});
}

int LoadBodyJ2K(TIELoadContext& ctx) {
  return LoadBody(ctx);
}
void ParamsBodyJ2K(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeJpeg2000Stream(stream, nullptr, params, progress, {.ParamsOnly = true});
}

namespace {

TIOFileType ProbeJP2(TStream& s) {
  return IsJP2Stream(s) ? ioJP2 : ioUnknown;
}

TIOFileType ProbeJ2K(TStream& s) {
  return IsJ2KStream(s) ? ioJ2K : ioUnknown;
}

}  // namespace

TIEFormatRows JPEG2000FormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioJP2, "JPEG2000", "JP2", true, true, ielkOwn, LoadBodyJP2, ParamsBodyJP2, nullptr, nullptr, ProbeJP2},
      {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, ielkOwn, LoadBodyJ2K, ParamsBodyJ2K, nullptr,
       nullptr, ProbeJ2K},
  };
  return kRows;
}

}  // namespace lightbox
