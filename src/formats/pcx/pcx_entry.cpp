// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyPCX(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyPCX(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

int LoadBodyDCX(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyDCX(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
