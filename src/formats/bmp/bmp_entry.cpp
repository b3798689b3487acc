// Load and params-only bodies of the BMP, ICO and CUR formats.
#include "formats/bmp/bmp_reader.h"
#include "formats/bmp/dib_core.h"
#include "formats/bmp/icon_probe.h"
#include "formats/format_row.h"

namespace lightbox {
namespace {

// A returned transparency mask becomes the bitmap's alpha channel; the mask is freed here.
bool TakeMask(TIEBitmap& bitmap, std::unique_ptr<TIEMask>& mask) {
  if (!mask) return false;
  mask->SetFull(dib::MaskIsOpaque(*mask));
  bitmap.TakeFromTIEMask(*mask);  // an 8-bit mask becomes the channel without a copy
  mask.reset();
  return true;
}

}  // namespace

int LoadBodyBMP(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  std::unique_ptr<TIEMask> mask;
  ReadBMPStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, mask);
  if (TakeMask(ctx.Bitmap, mask)) ctx.Params.BMP_HandleTransparency = true;
  return 0;
}

void ParamsBodyBMP(TStream& stream, TIOParams& params, TProgressRec& progress) {
  std::unique_ptr<TIEMask> mask;
  ReadBMPStream(stream, nullptr, params, progress, mask,
                {.BlockSize = stream.Size(), .ParamsOnly = true, .IgnoreAlpha = true});
}

int LoadBodyICO(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  std::unique_ptr<TIEMask> mask;
  ReadICOStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, mask);
  TakeMask(ctx.Bitmap, mask);
  return 0;
}

void ParamsBodyICO(TStream& stream, TIOParams& params, TProgressRec& progress) {
  std::unique_ptr<TIEMask> mask;
  ReadICOStream(stream, nullptr, params, progress, mask, {.ParamsOnly = true, .IgnoreAlpha = true});
}

int LoadBodyCUR(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  std::unique_ptr<TIEMask> mask;
  ReadCURStream(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, mask);
  TakeMask(ctx.Bitmap, mask);
  return 0;
}

void ParamsBodyCUR(TStream& stream, TIOParams& params, TProgressRec& progress) {
  std::unique_ptr<TIEMask> mask;
  ReadCURStream(stream, nullptr, params, progress, mask, {.ParamsOnly = true, .IgnoreAlpha = true});
}

TIEFormatRows BMPFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, ielkOwn, LoadBodyBMP, ParamsBodyBMP},
      // The headerless layout reader is not built: the id is registered and fails cleanly.
      {ioBMPRAW, "Raw Bitmap", "", true, true, ielkPlatform},
      {ioICO, "Windows Icon", "ICO", true, true, ielkOwn, LoadBodyICO, ParamsBodyICO, CountIconImages},
      {ioCUR, "Windows Cursor", "CUR", true, false, ielkOwn, LoadBodyCUR, ParamsBodyCUR, CountCursorImages},
  };
  return kRows;
}

}  // namespace lightbox
