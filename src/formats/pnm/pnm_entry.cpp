// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyPXM(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyPXM(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

int LoadBodyWBMP(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyWBMP(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
