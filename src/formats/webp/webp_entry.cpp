// WebP, still and animated, through the WebP engine (platform/webp_engine.h): its registry row for
// the dispatch. The EXIF orientation is applied here, as the JPEG reader does.
#include <new>
#include <vector>

#include "formats/service_rows.h"
#include "formats/webp/webp_exif.h"
#include "formats/webp/webp_probe.h"
#include "platform/format_services.h"
#include "platform/webp_engine.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

int WebPLoadBody(TIELoadContext& ctx) {
  // The file is read once: the orientation is looked for in the bytes the engine decodes. Walking the
  // stream's chunk headers instead cost a read per animation frame on every load.
  std::vector<uint8_t> data;
  try {
    if (!ReadServiceInput(ctx.Stream, data, ctx.Progress)) return 0;
    TIEMemoryView view(data.data(), data.size());
    const int32_t orientation = ReadWebPOrientation(view);
    IEWebPDecode(data.data(), data.size(), &ctx.Bitmap, ctx.Params, ctx.Progress, false);
    if (!IsAborting(ctx.Progress)) ApplyWebPOrientation(orientation, ctx.Params, &ctx.Bitmap);
  } catch (const std::bad_alloc&) {
    SetAborting(ctx.Progress, "not enough memory for the image");
  }
  return 0;
}

void WebPParamsBody(TStream& stream, TIOParams& params, TProgressRec& progress) {
  const int32_t orientation = ReadWebPOrientation(stream);
  ServiceParamsBody<IEWebPDecode>(stream, params, progress);
  if (!IsAborting(progress)) ApplyWebPOrientation(orientation, params, nullptr);
}

TIOFileType ProbeWebP(TStream& s) {
  return IsWebPStream(s) && IEWebPEngineActive() ? ioWEBP : ioUnknown;
}

}  // namespace

TIEFormatRows WebPFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioWEBP, "WebP", "WEBP", true, true, ielkPlatform, WebPLoadBody, WebPParamsBody,
       ServiceCountFrames<IEWebPFrameCount>, nullptr, ProbeWebP},
  };
  return kRows;
}

}  // namespace lightbox
