// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyTIFF(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return -1;
}
void ParamsBodyTIFF(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
