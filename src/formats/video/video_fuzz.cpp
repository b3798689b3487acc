// Fuzz target: video containers through the media service (open, first, a middle and last frame).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/media_service.h"
#include "streams/fuzz_support.h"
#include "streams/progress.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TIELoadLimits limits = TIELoadLimits{-1, 1}.Resolved();
  TIEMediaFile media;
  std::string why;
  if (!media.Open(std::make_unique<TIEMemoryView>(data, size), why, limits)) return 0;
  uint64_t sum = uint64_t(media.FrameCount());
  const int32_t n = media.FrameCount();
  for (int32_t index : {0, n / 2, n - 1, 0}) {
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIOParams params;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    media.LoadFrame(index, bmp, params, p);
    sum += FuzzChecksum(bmp);
  }
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
