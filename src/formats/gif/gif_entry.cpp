// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyGIF(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyGIF(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

int CountGIFFrames(TStream&) { return 0; }

}  // namespace lightbox
