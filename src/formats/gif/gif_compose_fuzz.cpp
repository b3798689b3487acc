// Fuzz target: frame composition through the load body (with and without the composite cache) and the
// strip's multi-image load.
#include <cstddef>
#include <cstdint>

#include "formats/format_entries.h"
#include "formats/gif/gif_compose.h"
#include "formats/gif/gif_strip.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/streams.h"

using namespace lightbox;

namespace {

uint32_t Checksum(const TIEBitmap& b) {
  uint32_t sum = 0;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) sum = sum * 31 + row[i];
  }
  if (const TIEBitmap* a = b.AlphaChannelOpt()) sum += Checksum(*a);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IEGlobalSettings().MaxImagePixels = 1 << 22;
  volatile uint32_t sink = 0;
  TIEMemoryView counter(data, size);
  const int frames = CountGIFFrames(counter);
  // Frames 0..3 step through the cache; the index past the last composes every frame in one load, with the
  // cache and without it (and with palette output).
  const int steps = frames < 4 ? frames : 4;
  for (int i = 0; i <= steps + 1; ++i) {
    const bool uncached = i == steps + 1;
    const int index = i >= steps ? frames + 1 : i;
    TIEMemoryView s(data, size);
    TIEBitmap bmp;
    TIOParams params;
    params.SetImageIndex(index);
    params.NativePixelFormat = uncached;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIELoadContext ctx{s, bmp, params, progress, ""};
    ctx.GIFFrameCaching = uncached ? iefcNever : iefcAlways;
    sink = sink + uint32_t(LoadBodyGIF(ctx));
    if (!aborting) sink = sink + Checksum(bmp);
  }
  GIFCompositeCache().Clear();

  TIEMemoryView s(data, size);
  TIOParams settings;
  TProgressRec progress;
  int seen = 0;
  LoadGIFFramesForStrip(s, "", settings, progress, [&](const TGIFStripFrame& f) {
    sink = sink + Checksum(*f.Bitmap) + uint32_t(f.DelayMs);
    return ++seen < 16;
  });
  (void)sink;
  return 0;
}
