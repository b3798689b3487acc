#include "platform/webp_engine.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "platform/service_image.h"
#include "streams/progress.h"

namespace lightbox {

namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

DemuxPtr OpenDemux(const uint8_t* data, size_t size) {
  WebPData d{data, size};
  return DemuxPtr(WebPDemux(&d));
}

const char* StatusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the WebP file ends early";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "not enough memory for the image";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "the WebP file uses a feature this decoder does not support";
    default:
      return "the WebP data is corrupt";
  }
}

// Bottom-up contiguous rows can take the decoder's output directly: libwebp writes flipped into them.
bool DecodeStillInPlace(TIEBitmap& bitmap, WebPDecoderConfig& config) {
  const int32_t h = bitmap.Height();
  uint8_t* bottom = bitmap.Scanline(h - 1);
  if (bitmap.Location() != ieMemory || bitmap.IsFragmented() || h < 2 ||
      bitmap.Scanline(0) != bottom + (h - 1) * bitmap.RowLen())
    return false;
  config.output.colorspace = MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = bottom;
  config.output.u.RGBA.stride = int(bitmap.RowLen());
  config.output.u.RGBA.size = size_t(bitmap.RowLen()) * size_t(h);
  config.options.flip = 1;
  return true;
}

void DecodeStill(const uint8_t* data, size_t size, TIEBitmap& bitmap, bool alpha, TProgressRec& progress) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    SetAborting(progress, "the WebP decoder could not start");
    return;
  }
  config.options.use_threads = DecodeThreadCount(progress) > 1;
  const bool inPlace = !alpha && DecodeStillInPlace(bitmap, config);
  if (!inPlace) config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  const VP8StatusCode status = WebPDecode(data, size, &config);
  if (status == VP8_STATUS_OK && !inPlace)
    StoreServiceRows(bitmap, config.output.u.RGBA.rgba, config.output.u.RGBA.stride,
                     alpha ? ServicePixels::BGRA : ServicePixels::BGR, progress);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) SetAborting(progress, StatusText(status));
}

void DecodeAnimationFrame(const uint8_t* data, size_t size, int32_t index, TIEBitmap& bitmap,
                          TProgressRec& progress) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    SetAborting(progress, "the WebP decoder could not start");
    return;
  }
  options.color_mode = MODE_BGRA;
  options.use_threads = DecodeThreadCount(progress) > 1;
  WebPData d{data, size};
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim(WebPAnimDecoderNew(&d, &options));
  if (!anim) {
    SetAborting(progress, "the WebP animation is corrupt");
    return;
  }
  // Every frame is drawn over what the earlier ones left, so frame N needs frames 0 to N.
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  int32_t last = -99;
  for (int32_t i = 0; i <= index; ++i) {
    if (!WebPAnimDecoderGetNext(anim.get(), &canvas, &timestamp)) {
      SetAborting(progress, "the WebP animation is corrupt");
      return;
    }
    if (!ReportProgress(progress, int32_t(int64_t(i) * 100 / (index + 1)), last)) return;
  }
  StoreServiceRows(bitmap, canvas, ptrdiff_t(bitmap.Width()) * 4, ServicePixels::BGRA, progress);
}

}  // namespace

int32_t IEWebPFrameCount(const uint8_t* data, size_t size) {
  DemuxPtr demux = OpenDemux(data, size);
  if (!demux) return 0;
  return int32_t(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
}

void IEWebPDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                  TProgressRec& progress, bool paramsOnly) {
  DemuxPtr demux = OpenDemux(data, size);
  if (!demux) {
    SetAborting(progress, "the WebP file is truncated or corrupt");
    return;
  }
  const int32_t w = int32_t(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  const int32_t h = int32_t(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  const int32_t frames = int32_t(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  const bool animated = (flags & ANIMATION_FLAG) != 0;
  const int32_t index = params.ImageIndex();
  if (frames < 1) {
    SetAborting(progress, "the WebP file holds no image");
    return;
  }
  if (index < 0 || index >= frames) {
    FailMissingFrame(progress, index, frames);
    return;
  }
  WebPIterator it;
  bool alpha = (flags & ALPHA_FLAG) != 0;
  int32_t delay = 0;
  if (WebPDemuxGetFrame(demux.get(), index + 1, &it)) {
    delay = it.duration;
    // A simple file without the extended header says nothing in its flags: ask the frame.
    if (!animated) alpha = alpha || it.has_alpha;
    WebPDemuxReleaseIterator(&it);
  }
  // An animated canvas is transparent where no frame has drawn.
  if (animated) alpha = true;
  SetServiceParams(params, w, h, alpha, false, frames);
  params.WEBP_DelayTime = animated ? delay : 0;
  if (!CheckServicePixelLimit(w, h, progress) || paramsOnly || !bitmap) return;
  if (!AllocateServiceImage(*bitmap, w, h, alpha, progress)) return;
  if (animated)
    DecodeAnimationFrame(data, size, index, *bitmap, progress);
  else
    DecodeStill(data, size, *bitmap, alpha, progress);
}

}  // namespace lightbox
