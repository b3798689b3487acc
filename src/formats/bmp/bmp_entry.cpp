// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyBMP(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyBMP(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

int LoadBodyICO(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyICO(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

int LoadBodyCUR(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyCUR(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
