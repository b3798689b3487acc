// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"

namespace lightbox {

int LoadBodyPSD(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyPSD(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
