// The JPEG load and params-only bodies.
#include <cmath>
#include <cstring>

#include "formats/format_row.h"
#include "formats/jpeg/jpeg_probe.h"
#include "formats/jpeg/jpeg_reader.h"
#include "image/settings.h"
#include "metadata/camera_raw_signature.h"
#include "streams/endian.h"

namespace lightbox {
namespace {

// Without any stored density (JFIF 1:1 and no EXIF block) the EXIF resolution is the last word; then values
// below 2 take the defaults.
void SettleDpi(TIOParams& p) {
  if (p.DpiX() == 1 && p.DpiY() == 1) {
    // Per inch already (the TIFF reader converts centimetres).
    p.SetDpiRaw(TruncDpi(p.EXIF_XResolution()), TruncDpi(p.EXIF_YResolution()));
  }
  const auto& g = IEGlobalSettings();
  p.SetDpiRaw(p.DpiX() < 2 ? g.DefaultDpiX : p.DpiX(), p.DpiY() < 2 ? g.DefaultDpiY : p.DpiY());
}

}  // namespace

int LoadBodyJPEG(TIELoadContext& ctx) {
  TStream& s = ctx.Stream;
  ctx.Bitmap.RemoveAlphaChannel();

  // Streams written by the pack's own writer carry a 12-byte header: "JFIF", 0, three bytes, the length.
  int64_t endAfter = -1;
  if (ctx.FileName.empty()) {
    const int64_t p0 = s.Position();
    uint8_t h[12];
    if (s.Read(h, sizeof h) == int64_t(sizeof h) && std::memcmp(h, "JFIF", 5) == 0) {
      const uint32_t len = LoadLE32(h + 8);
      endAfter = p0 + 12 + int64_t(len);
    } else {
      s.SetPosition(p0);
    }
  }

  DecodeJpegStream(s, &ctx.Bitmap, ctx.Params, ctx.Progress,
                   {.NativePixelFormat = ctx.Params.NativePixelFormat});
  if (endAfter >= 0) s.SetPosition(endAfter);
  SettleDpi(ctx.Params);
  ctx.Params.FileType = ioJPEG;
  return 0;
}

void ParamsBodyJPEG(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodeJpegStream(stream, nullptr, params, progress,
                   {.ParamsOnly = true, .NativePixelFormat = params.NativePixelFormat});
  SettleDpi(params);
}

namespace {

TIOFileType ProbeJPEG(TStream& s) {
  // Camera raw files with a JPEG preview near their start are left to the raw reader.
  return !IsCameraRawSignature(s) && HasJPEGStartMarker(s) ? ioJPEG : ioUnknown;
}

}  // namespace

TIEFormatRows JPEGFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true, ielkOwn, LoadBodyJPEG, ParamsBodyJPEG,
       nullptr, nullptr, ProbeJPEG},
  };
  return kRows;
}

}  // namespace lightbox
