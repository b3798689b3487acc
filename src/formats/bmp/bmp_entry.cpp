// Load and params-only bodies of the BMP, ICO and CUR formats.
#include "formats/bmp/bmp_reader.h"
#include "formats/bmp/dib_core.h"
#include "formats/bmp/icon_probe.h"
#include "formats/format_row.h"
#include "streams/probe_view.h"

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

namespace {

TIOFileType ProbeICO(TStream& s) {
  return IsICOStream(s) ? ioICO : ioUnknown;
}

TIOFileType ProbeCUR(TStream& s) {
  return IsCURStream(s) ? ioCUR : ioUnknown;
}

TIOFileType ProbeBMP(TStream& s) {
  ProbeView p(s);
  uint8_t b[2] = {};
  return p.Size() >= 15 && p.At(0, b, 2) && b[0] == 'B' && b[1] == 'M' ? ioBMP : ioUnknown;
}

}  // namespace

TIEFormatRows BMPFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, ielkOwn, LoadBodyBMP, ParamsBodyBMP, nullptr,
       nullptr, ProbeBMP},
      // The headerless layout reader is not built: the id is registered and fails cleanly.
      {ioBMPRAW, "Raw Bitmap", "", true, true, ielkPlatform},
      {ioICO, "Windows Icon", "ICO", true, true, ielkOwn, LoadBodyICO, ParamsBodyICO, CountIconImages,
       nullptr, ProbeICO},
      {ioCUR, "Windows Cursor", "CUR", true, false, ielkOwn, LoadBodyCUR, ParamsBodyCUR, CountCursorImages,
       nullptr, ProbeCUR},
  };
  return kRows;
}

}  // namespace lightbox
