// Entry points of this reader family, until the readers are built: loads fail cleanly.
#include "formats/format_entries.h"
#include "formats/tiff/tiff_reader.h"

namespace lightbox {

int LoadBodyTIFF(TIELoadContext& ctx) {
  SetAborting(ctx.Progress);
  return -1;
}
void ParamsBodyTIFF(TStream&, TIOParams&, TProgressRec& progress) { SetAborting(progress); }

void ReadTIFFStream(TIEBitmap*, TStream&, int32_t& numi, TIOParams&, TProgressRec& progress, bool,
                    std::unique_ptr<TIEMask>&, bool, bool, bool, bool, const TTIFFHeader*) {
  numi = 0;
  SetAborting(progress);
}

}  // namespace lightbox
