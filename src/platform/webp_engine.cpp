#include "platform/webp_engine.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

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

int64_t SaturatingBytes(int64_t w, int64_t h, int64_t perPixel) {
  if (w <= 0 || h <= 0) return 0;
  const int64_t max = std::numeric_limits<int64_t>::max() / perPixel;
  return w > max / h ? std::numeric_limits<int64_t>::max() : w * h * perPixel;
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

// Lossless and lossy bitstreams can describe a large flat picture in a few bytes, so their length alone
// bounds nothing. A claim past the allowance is believed only once the decoder gets through the first rows
// of it (decoding stops at the crop, before anything near the claimed size is touched): a header over
// garbage or zeros fails here, before the bitmap is allocated.
bool StillHeadDecodes(const uint8_t* data, size_t size, int64_t w, int64_t h, TProgressRec& progress) {
  if (SaturatingBytes(w, h, 3) <= kServiceUnbackedBytes) return true;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    SetAborting(progress, "the WebP decoder could not start");
    return false;
  }
  config.options.use_cropping = 1;
  config.options.crop_width = int(w);
  config.options.crop_height = int(std::min<int64_t>(h, 16));
  config.output.colorspace = MODE_BGRA;
  const VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OK) return true;
  SetAborting(progress, status == VP8_STATUS_OUT_OF_MEMORY ? StatusText(status) : kServiceUnbackedReason);
  return false;
}

// An animation's canvas holds only background where no frame draws, yet the decoder keeps two of them in
// full: a canvas more than four times the area of all its frames together (overlaps counted) is refused
// past the allowance, before either is allocated.
bool CanvasIsCovered(WebPDemuxer* demux, int64_t w, int64_t h) {
  if (SaturatingBytes(w, h, 4) <= kServiceUnbackedBytes) return true;
  WebPIterator it;
  if (!WebPDemuxGetFrame(demux, 1, &it)) return false;
  int64_t covered = 0;
  do {
    covered += int64_t(it.width) * int64_t(it.height);
  } while (covered * 4 < w * h && WebPDemuxNextFrame(&it));
  WebPDemuxReleaseIterator(&it);
  return covered * 4 >= w * h;
}

// One animation being stepped through: its own copy of the file (the decoder reads from it), the decoder
// and the canvas of the last frame it gave.
struct Animation {
  std::vector<uint8_t> data;
  uint32_t width = 0, height = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> decoder;
  int32_t frame = -1;  // the frame `canvas` shows; -1 before the first
  uint8_t* canvas = nullptr;
  size_t bytes = 0;
  uint64_t used = 0;
};

// Animations recently stepped through, so that loading frames one after the other (as the browser's strip
// does) decodes each frame once instead of frames 0..N for frame N. An entry is found by the file's bytes,
// all of them compared (they are in memory for every load, and comparing costs far less than decoding a
// frame), so a file changed in place, whatever its size and time, never finds a stale decoder. A load takes
// its entry out while it decodes and puts it back, so one decoder is never used by two threads. Memory is
// bounded; the least recently used entries go first.
class AnimationCache {
 public:
  std::unique_ptr<Animation> Take(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if ((*it)->data.size() == size && std::memcmp((*it)->data.data(), data, size) == 0) {
        std::unique_ptr<Animation> a = std::move(*it);
        entries_.erase(it);
        bytes_ -= a->bytes;
        return a;
      }
    return nullptr;
  }
  void Put(std::unique_ptr<Animation> a) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (a->bytes > kCapacity) return;
    a->used = ++tick_;
    bytes_ += a->bytes;
    entries_.push_back(std::move(a));
    while (bytes_ > kCapacity || entries_.size() > kMaxEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& x, const auto& y) { return x->used < y->used; });
      bytes_ -= (*oldest)->bytes;
      entries_.erase(oldest);
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr size_t kCapacity = size_t(256) << 20;
  static constexpr size_t kMaxEntries = 16;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Animation>> entries_;
  size_t bytes_ = 0;
  uint64_t tick_ = 0;
};

AnimationCache& Animations() {
  static AnimationCache cache;
  return cache;
}

std::atomic<int64_t> framesDecoded{0};

constexpr const char* kAnimationMemoryReason = "not enough memory for the WebP animation";

// The animation decoder says only that a frame failed. Decoding that frame's bitstream alone tells a damaged
// frame from an allocation that failed.
const char* FrameFailure(WebPDemuxer* demux, int32_t frame) {
  WebPIterator it;
  if (!WebPDemuxGetFrame(demux, frame + 1, &it)) return "the WebP animation is corrupt";
  WebPDecoderConfig config;
  VP8StatusCode status = VP8_STATUS_OUT_OF_MEMORY;
  if (WebPInitDecoderConfig(&config)) {
    config.output.colorspace = MODE_BGRA;
    status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
    WebPFreeDecBuffer(&config.output);
  }
  WebPDemuxReleaseIterator(&it);
  if (status == VP8_STATUS_OK || status == VP8_STATUS_OUT_OF_MEMORY) return kAnimationMemoryReason;
  return status == VP8_STATUS_NOT_ENOUGH_DATA ? "the WebP animation ends early"
                                              : "the WebP animation is corrupt";
}

std::unique_ptr<Animation> NewAnimation(const uint8_t* data, size_t size, TProgressRec& progress) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    SetAborting(progress, "the WebP decoder could not start");
    return nullptr;
  }
  options.color_mode = MODE_BGRA;
  options.use_threads = DecodeThreadCount(progress) > 1;
  auto a = std::make_unique<Animation>();
  a->data.assign(data, data + size);
  WebPData d{a->data.data(), a->data.size()};
  a->decoder.reset(WebPAnimDecoderNew(&d, &options));
  WebPAnimInfo info;
  // The caller's demuxer has read the same bytes, so the decoder fails to start only when its two canvases
  // cannot be allocated.
  if (!a->decoder || !WebPAnimDecoderGetInfo(a->decoder.get(), &info)) {
    SetAborting(progress, kAnimationMemoryReason);
    return nullptr;
  }
  a->width = info.canvas_width;
  a->height = info.canvas_height;
  // The file, the canvas the decoder hands out and the one it keeps of the frame before.
  a->bytes = size + 2 * size_t(a->width) * size_t(a->height) * 4;
  return a;
}

void DecodeAnimationFrame(WebPDemuxer* demux, const uint8_t* data, size_t size, int32_t index,
                          TIEBitmap& bitmap, TProgressRec& progress) {
  std::unique_ptr<Animation> a = Animations().Take(data, size);
  if (!a) {
    try {
      a = NewAnimation(data, size, progress);
    } catch (const std::bad_alloc&) {
      SetAborting(progress, kAnimationMemoryReason);
    }
    if (!a) return;
  }
  if (a->width != uint32_t(bitmap.Width()) || a->height != uint32_t(bitmap.Height())) {
    SetAborting(progress, "the WebP animation is corrupt");
    return;
  }
  // Every frame is drawn over what the earlier ones left, so frame N needs frames 0 to N: from the start
  // again for a frame before the one the decoder has reached.
  if (a->frame > index) {
    WebPAnimDecoderReset(a->decoder.get());
    a->frame = -1;
    a->canvas = nullptr;
  }
  const int32_t from = a->frame;
  int32_t last = -99;
  while (a->frame < index) {
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(a->decoder.get(), &a->canvas, &timestamp)) {
      SetAborting(progress, FrameFailure(demux, a->frame + 1));
      return;
    }
    ++a->frame;
    ++framesDecoded;
    if (!ReportProgress(progress, int32_t(int64_t(a->frame - from) * 100 / (index - from)), last)) {
      Animations().Put(std::move(a));
      return;
    }
  }
  StoreServiceRows(bitmap, a->canvas, ptrdiff_t(bitmap.Width()) * 4, ServicePixels::BGRA, progress);
  Animations().Put(std::move(a));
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
  if (animated && !CanvasIsCovered(demux.get(), w, h)) {
    SetAborting(progress, kServiceUnbackedReason);
    return;
  }
  if (!animated && !StillHeadDecodes(data, size, w, h, progress)) return;
  if (!AllocateServiceImage(*bitmap, w, h, alpha, progress)) return;
  if (animated)
    DecodeAnimationFrame(demux.get(), data, size, index, *bitmap, progress);
  else
    DecodeStill(data, size, *bitmap, alpha, progress);
}

int64_t IEWebPAnimationFramesDecoded() {
  return framesDecoded.load();
}

void IEWebPClearAnimationCache() {
  Animations().Clear();
}

}  // namespace lightbox
