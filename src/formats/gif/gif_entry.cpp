// Entry points of the GIF reader family for the load dispatcher.
#include "formats/format_entries.h"
#include "formats/gif/gif_compose.h"
#include "formats/gif/gif_reader.h"

namespace lightbox {

int LoadBodyGIF(TIELoadContext& ctx) {
  return ComposeGIFFrames(ctx);
}

void ParamsBodyGIF(TStream& stream, TIOParams& params, TProgressRec& progress) {
  int32_t frames = 0;
  std::unique_ptr<TIEMask> mask;
  ReadGIFFrame(stream, nullptr, frames, params, progress, true, mask, true);
}

}  // namespace lightbox
