// The camera-raw load and params-only bodies.
#include "formats/format_entries.h"
#include "formats/raw/raw_reader.h"

namespace lightbox {

int LoadBodyRAW(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  DecodeCameraRawStream(ctx.Stream, &ctx.Bitmap, ctx.Params, false, ctx.Progress);
  return 0;
}

void ParamsBodyRAW(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeCameraRawStream(stream, nullptr, params, true, progress);
}

}  // namespace lightbox
