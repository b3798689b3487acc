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

// An animation's canvas holds only background where no frame draws, yet it is kept in full with a frame
// buffer up to its size: a canvas more than four times the area of all its frames together (overlaps counted)
// is refused past the allowance, before anything is allocated.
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

// One animation being stepped through: its own copy of the file (the demuxer reads from it), the canvas of
// the last frame drawn and what that frame leaves for the next. The frames are composed here rather than by
// libwebp's animation decoder, which copies the whole canvas twice a frame; these canvases change only where
// a frame draws.
struct Animation {
  std::vector<uint8_t> data;
  DemuxPtr demux;
  uint32_t width = 0, height = 0;
  int32_t frame = -1;            // the frame `canvas` shows; -1 before the first
  std::vector<uint8_t> canvas;   // blue, green, red, alpha
  std::vector<uint8_t> scratch;  // a blended frame's own pixels
  // The frame drawn last: its area, whether it is disposed to the background, whether it was a key frame
  // (drawn on a cleared canvas).
  int x = 0, y = 0, w = 0, h = 0;
  bool disposeBackground = false, wasKey = false, wasFull = false;
  size_t bytes = 0;
  uint64_t used = 0;
};

// Animations recently stepped through, so that loading frames one after the other (as the browser's strip
// does) decodes each frame once instead of frames 0..N for frame N. An entry is found by the file's bytes,
// all of them compared (they are in memory for every load, and comparing costs far less than decoding a
// frame), so a file changed in place, whatever its size and time, never finds a stale canvas. A load takes
// its entry out while it decodes and puts it back, so one canvas is never used by two threads. Memory is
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

std::unique_ptr<Animation> NewAnimation(const uint8_t* data, size_t size) {
  auto a = std::make_unique<Animation>();
  a->data.assign(data, data + size);
  a->demux = OpenDemux(a->data.data(), a->data.size());
  if (!a->demux) return nullptr;
  a->width = WebPDemuxGetI(a->demux.get(), WEBP_FF_CANVAS_WIDTH);
  a->height = WebPDemuxGetI(a->demux.get(), WEBP_FF_CANVAS_HEIGHT);
  a->canvas.assign(size_t(a->width) * size_t(a->height) * 4, 0);
  // The file, the canvas and, at most, a frame as large as the canvas.
  a->bytes = size + 2 * a->canvas.size();
  return a;
}

// libwebp's non-premultiplied "over", to the bit, so frames match its animation decoder's.
inline uint32_t BlendOver(uint32_t src, uint32_t dst) {
  const uint32_t sa = src >> 24;
  if (sa == 0) return dst;
  const uint32_t da = ((dst >> 24) * (256 - sa)) >> 8;
  const uint32_t a = sa + da;
  const uint32_t scale = (1u << 24) / a;
  uint32_t out = a << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t c = ((src >> shift) & 0xff) * sa + ((dst >> shift) & 0xff) * da;
    out |= ((c * scale) >> 24) << shift;
  }
  return out;
}

// Blends n pixels over the canvas row at d. Encoders mark unchanged pixels fully transparent and the rest
// opaque, so runs of either are told eight pixels at a time.
void BlendRow(const uint32_t* src, uint8_t* d, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    uint32_t all = src[x], any = src[x];
    for (int k = 1; k < 8; ++k) all &= src[x + k], any |= src[x + k];
    if (all >> 24 == 0xff) {
      std::memcpy(d + size_t(x) * 4, src + x, 32);
    } else if (any >> 24 != 0) {
      for (int k = x; k < x + 8; ++k) {
        uint32_t under;
        std::memcpy(&under, d + size_t(k) * 4, 4);
        const uint32_t v = src[k] >> 24 == 0xff ? src[k] : BlendOver(src[k], under);
        std::memcpy(d + size_t(k) * 4, &v, 4);
      }
    }
  }
  for (; x < n; ++x) {
    uint32_t under;
    std::memcpy(&under, d + size_t(x) * 4, 4);
    const uint32_t v = src[x] >> 24 == 0xff ? src[x] : BlendOver(src[x], under);
    std::memcpy(d + size_t(x) * 4, &v, 4);
  }
}

// Draws frame a.frame + 1 (as libwebp's animation decoder does: a key frame on a cleared canvas; the
// frame before disposed to the background; a blended frame's translucent pixels over the canvas, except
// where the disposed frame was). Returns the decoder's status.
VP8StatusCode DrawNext(Animation& a, const TProgressRec& progress) {
  WebPIterator it;
  if (!WebPDemuxGetFrame(a.demux.get(), a.frame + 2, &it)) return VP8_STATUS_BITSTREAM_ERROR;
  const int cw = int(a.width), ch = int(a.height);
  const bool full = it.width == cw && it.height == ch;
  const bool key = a.frame < 0 || ((!it.has_alpha || it.blend_method == WEBP_MUX_NO_BLEND) && full) ||
                   (a.disposeBackground && (a.wasFull || a.wasKey));
  const size_t stride = size_t(cw) * 4;
  if (key) {
    std::fill(a.canvas.begin(), a.canvas.end(), uint8_t(0));
  } else if (a.disposeBackground) {
    for (int r = 0; r < a.h; ++r)
      std::memset(a.canvas.data() + size_t(a.y + r) * stride + size_t(a.x) * 4, 0, size_t(a.w) * 4);
  }
  // A lossy frame without an alpha chunk is opaque: blending it would copy every pixel.
  const bool opaque = it.fragment.size >= 4 && std::memcmp(it.fragment.bytes, "VP8 ", 4) == 0;
  const bool blend = !key && it.blend_method == WEBP_MUX_BLEND && !opaque;
  WebPDecoderConfig config;
  VP8StatusCode status = VP8_STATUS_OUT_OF_MEMORY;
  if (WebPInitDecoderConfig(&config)) {
    config.options.use_threads = DecodeThreadCount(progress) > 1;
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    WebPRGBABuffer& out = config.output.u.RGBA;
    if (blend) {
      a.scratch.resize(size_t(it.width) * size_t(it.height) * 4);
      out.rgba = a.scratch.data();
      out.stride = it.width * 4;
      out.size = a.scratch.size();
    } else {
      out.rgba = a.canvas.data() + size_t(it.y_offset) * stride + size_t(it.x_offset) * 4;
      out.stride = int(stride);
      out.size = size_t(it.height - 1) * stride + size_t(it.width) * 4;
    }
    status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
  }
  if (status == VP8_STATUS_OK && blend) {
    for (int r = 0; r < it.height; ++r) {
      const int cy = it.y_offset + r;
      const auto* src =
          reinterpret_cast<const uint32_t*>(a.scratch.data() + size_t(r) * size_t(it.width) * 4);
      uint8_t* row = a.canvas.data() + size_t(cy) * stride;
      // Where the frame before was disposed the canvas is clear: the frame's pixels are taken as they are.
      int keepFrom = 0, keepTo = 0;
      if (a.disposeBackground && cy >= a.y && cy < a.y + a.h) {
        keepFrom = std::clamp(a.x - it.x_offset, 0, it.width);
        keepTo = std::clamp(a.x + a.w - it.x_offset, keepFrom, it.width);
      }
      uint8_t* d = row + size_t(it.x_offset) * 4;
      BlendRow(src, d, keepFrom);
      std::memcpy(d + size_t(keepFrom) * 4, src + keepFrom, size_t(keepTo - keepFrom) * 4);
      BlendRow(src + keepTo, d + size_t(keepTo) * 4, it.width - keepTo);
    }
  }
  if (status == VP8_STATUS_OK) {
    a.x = it.x_offset, a.y = it.y_offset, a.w = it.width, a.h = it.height;
    a.disposeBackground = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
    a.wasKey = key;
    a.wasFull = full;
    ++a.frame;
  }
  WebPDemuxReleaseIterator(&it);
  return status;
}

void DecodeAnimationFrame(const uint8_t* data, size_t size, int32_t index, TIEBitmap& bitmap,
                          TProgressRec& progress) {
  std::unique_ptr<Animation> a = Animations().Take(data, size);
  try {
    if (!a) a = NewAnimation(data, size);
    if (!a || a->width != uint32_t(bitmap.Width()) || a->height != uint32_t(bitmap.Height())) {
      SetAborting(progress, "the WebP animation is corrupt");
      return;
    }
    // Every frame is drawn over what the earlier ones left, so frame N needs frames 0 to N: from the start
    // again for a frame before the one the canvas shows.
    if (a->frame > index) a->frame = -1;
    const int32_t from = a->frame;
    int32_t last = -99;
    while (a->frame < index) {
      const VP8StatusCode status = DrawNext(*a, progress);
      if (status != VP8_STATUS_OK) {
        SetAborting(progress,
                    status == VP8_STATUS_OUT_OF_MEMORY ? kAnimationMemoryReason : StatusText(status));
        return;
      }
      ++framesDecoded;
      if (!ReportProgress(progress, int32_t(int64_t(a->frame - from) * 100 / (index - from)), last)) {
        Animations().Put(std::move(a));
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    SetAborting(progress, kAnimationMemoryReason);
    return;
  }
  StoreServiceRows(bitmap, a->canvas.data(), ptrdiff_t(bitmap.Width()) * 4, ServicePixels::BGRA, progress);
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
    DecodeAnimationFrame(data, size, index, *bitmap, progress);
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
