// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"
#include "formats/png/png_reader.h"

namespace lightbox {

int LoadBodyPNG(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return 0;
}
void ParamsBodyPNG(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

void DecodePngStream(TStream&, TIEBitmap*, TIOParams&, TProgressRec& progress, bool) { SetAborting(progress); }

}  // namespace lightbox
