// Load and params-only bodies of the TIFF reader, and its reading of EXIF blocks for other families.
#include <algorithm>

#include "formats/format_row.h"
#include "formats/tiff/tiff_probe.h"
#include "formats/tiff/tiff_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "metadata/camera_raw_signature.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

namespace {
// Tags and strip tables are read value block by value block; a read buffer keeps that cheap.
template <typename F>
void WithBufferedStream(TStream& stream, F&& f) {
  if (dynamic_cast<TIEBufferedReadStream*>(&stream)) {
    f(stream);
  } else {
    TIEBufferedReadStream buffered(stream, 8192);
    f(buffered);
  }
}
}  // namespace

int LoadBodyTIFF(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  std::unique_ptr<TIEMask> mask;
  int32_t pages = 0;
  WithBufferedStream(ctx.Stream, [&](TStream& s) {
    ReadTIFFStream(&ctx.Bitmap, s, pages, ctx.Params, ctx.Progress, mask, {.LoadName = ctx.FileName});
  });
  // A page that does not exist is a failed load, not an empty success.
  if (ctx.Params.TIFF_ImageIndex() >= pages || ctx.Params.TIFF_ImageIndex() < 0)
    SetAborting(ctx.Progress, "the file has no such page");
  if (mask && !mask->IsEmpty() && !mask->SyncFull() && !ctx.Bitmap.IsEmpty() &&
      mask->Width() == ctx.Bitmap.Width() && mask->Height() == ctx.Bitmap.Height())
    ctx.Bitmap.TakeFromTIEMask(*mask);  // an 8-bit mask becomes the channel without a copy
  return IsAborting(ctx.Progress) ? -1 : pages;
}

void ParamsBodyTIFF(TStream& stream, TIOParams& params, TProgressRec& progress) {
  std::unique_ptr<TIEMask> mask;
  int32_t pages = 0;
  WithBufferedStream(stream, [&](TStream& s) {
    ReadTIFFStream(nullptr, s, pages, params, progress, mask, {.ParamsOnly = true, .IgnoreAlpha = true});
  });
  if (params.TIFF_ImageIndex() >= pages || params.TIFF_ImageIndex() < 0)
    SetAborting(progress, "the file has no such page");
}

void ReadExifTIFF(TStream& Tiff, TIOParams& Params, const TIELoadLimits* Limits) {
  TIOParams scratch;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Limits = Limits;
  std::unique_ptr<TIEMask> mask;
  int32_t numi = 0;
  ReadTIFFStream(nullptr, Tiff, numi, scratch, progress, mask, {.ParamsOnly = true, .IsEXIFData = true});
  // The EXIF group moves as one; the resolution it carries may move the DPI, which callers settle.
  Params.AssignEXIF(scratch);
  Params.SetEXIF_XResolution(scratch.EXIF_XResolution());
  Params.SetEXIF_YResolution(scratch.EXIF_YResolution());
  Params.EXIF_HasEXIFData = true;

  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  TIEBitmap& thumb = *Params.EXIF_Bitmap;
  thumb.FreeImage(true);
  if (numi > 0) {
    scratch.SetImageIndex(std::min(numi - 1, 1));
    aborting = false;
    mask.reset();
    Tiff.SetPosition(0);
    int32_t pages = 0;
    ReadTIFFStream(&thumb, Tiff, pages, scratch, progress, mask, {.IgnoreAlpha = true, .IsExifThumb = true});
    if (aborting) thumb.FreeImage(true);
  }
}

namespace {

TIOFileType ProbeTIFF(TStream& s) {
  // Raw TIFF variants go to the camera-raw engine, and a DICOM file whose preamble holds a TIFF header is a
  // DICOM file.
  if (!IsTIFFStream(s) || IsRawTIFFStream(s) || ProbeView(s).Equals(128, "DICM", 4)) return ioUnknown;
  return IsCameraRawSignature(s) ? ioRAW : ioTIFF;
}

}  // namespace

TIEFormatRows TIFFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true, ielkTIFF, LoadBodyTIFF, ParamsBodyTIFF,
       CountTIFFPages, nullptr, ProbeTIFF},
  };
  return kRows;
}

}  // namespace lightbox
