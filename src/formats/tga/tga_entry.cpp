// Load and params-only bodies of the TGA reader.
#include <memory>

#include "formats/format_row.h"
#include "formats/tga/tga_probe.h"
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

namespace {

TIOFileType ProbeTGA(TStream& s) {
  return IsTGAStream(s) ? ioTGA : ioUnknown;
}

}  // namespace

TIEFormatRows TGAFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true, ielkOwn, LoadBodyTGA, ParamsBodyTGA,
       nullptr, nullptr, ProbeTGA},
  };
  return kRows;
}

}  // namespace lightbox
