// Load, params-only and frame-count bodies for formats decoded whole by a library adapter of
// platform: a family's row names the adapter's functions and needs no glue of its own.
#pragma once

#include <cstdint>

#include "formats/format_row.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "platform/imaging_service.h"
#include "platform/service_image.h"
#include "streams/load_context.h"

namespace lightbox {

template <ServiceDecodeFn Decode>
int ServiceLoadBody(TIELoadContext& ctx) {
  RunServiceDecode(Decode, ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress, false);
  return 0;
}

template <ServiceDecodeFn Decode>
void ServiceParamsBody(TStream& stream, TIOParams& params, TProgressRec& progress) {
  RunServiceDecode(Decode, stream, nullptr, params, progress, true);
}

template <ServiceCountFn Count>
int32_t ServiceCountFrames(TStream& stream) {
  return RunServiceCount(Count, stream);
}

// Drawings (SVG, metafiles): a file load renders to LoadToWidth/LoadToHeight only when AutoScaleImport is
// set, because a size left in the parameters by an earlier load must not shrink the next drawing; a stream
// load uses them whenever they are positive.
template <ServiceDecodeFn Decode>
int DrawingLoadBody(TIELoadContext& ctx) {
  TIOParams& p = ctx.Params;
  const int32_t toW = p.LoadToWidth, toH = p.LoadToHeight;
  if (!ctx.FileName.empty() && !p.AutoScaleImport) p.LoadToWidth = p.LoadToHeight = 0;
  RunServiceDecode(Decode, ctx.Stream, &ctx.Bitmap, p, ctx.Progress, false);
  p.LoadToWidth = toW;
  p.LoadToHeight = toH;
  return 0;
}

// The imaging service's probe for one of its ids, asked only when the settings leave its file types on.
template <TIOFileType Id>
TIOFileType ProbeImagingService(TStream& s) {
  return IEGlobalSettings().WICFileTypes != "-" && IEImagingServiceAvailable() && IEImagingServiceProbe(s, Id)
             ? Id
             : ioUnknown;
}

}  // namespace lightbox
