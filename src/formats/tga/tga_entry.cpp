// Load and params-only bodies of the TGA reader.
#include <memory>

#include "formats/format_row.h"
#include "formats/tga/tga_reader.h"
#include "image/iebitmap.h"

namespace lightbox {

int LoadBodyTGA(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  std::unique_ptr<TIEMask> mask;
  ReadTGAStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false, mask, false);
  // An 8-bit mask becomes the alpha channel without a copy.
  if (mask) ctx.Bitmap.TakeFromTIEMask(*mask);
  return 0;
}

void ParamsBodyTGA(TStream& stream, TIOParams& params, TProgressRec& progress) {
  std::unique_ptr<TIEMask> mask;
  ReadTGAStream(stream, nullptr, params, progress, true, mask, true);
}

TIEFormatRows TGAFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true, ielkOwn, LoadBodyTGA, ParamsBodyTGA},
  };
  return kRows;
}

}  // namespace lightbox
