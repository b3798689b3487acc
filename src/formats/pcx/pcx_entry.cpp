// Load and params-only bodies of the PCX and DCX readers.
#include "formats/format_row.h"
#include "formats/pcx/pcx_probe.h"
#include "formats/pcx/pcx_reader.h"
#include "image/iebitmap.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

// The image occupies the rest of the stream, so that an embedded PCX finds its palette at its own end.
int LoadBodyPCX(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  ReadPCXStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Stream.Remaining(), ctx.Progress, false);
  return 0;
}

void ParamsBodyPCX(TStream& stream, TIOParams& params, TProgressRec& progress) {
  ReadPCXStream(stream, nullptr, params, stream.Remaining(), progress, true);
}

int LoadBodyDCX(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  ReadDCXStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  return 0;
}

void ParamsBodyDCX(TStream& stream, TIOParams& params, TProgressRec& progress) {
  ReadDCXStream(stream, nullptr, params, progress, true);
}

namespace {

TIOFileType ProbePCX(TStream& s) {
  ProbeView p(s);
  uint8_t b[2] = {};
  if (p.Size() >= 129 && p.At(0, b, 2) && b[0] == 0x0A && b[1] <= 5) return ioPCX;
  return ioUnknown;
}

TIOFileType ProbeDCX(TStream& s) {
  return IsDCXStream(s) ? ioDCX : ioUnknown;
}

}  // namespace

TIEFormatRows PCXFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioPCX, "PaintBrush", "PCX", true, true, ielkOwn, LoadBodyPCX, ParamsBodyPCX, nullptr, nullptr,
       ProbePCX},
      {ioDCX, "Multipage PCX", "DCX", true, true, ielkOwn, LoadBodyDCX, ParamsBodyDCX, CountDCXPages, nullptr,
       ProbeDCX},
  };
  return kRows;
}

}  // namespace lightbox
