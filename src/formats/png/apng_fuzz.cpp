// Fuzz target: animated PNG frames composed from the first (a stream load keeps no composite), the frame
// count and the chunk walk behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "formats/png/apng.h"
#include "formats/png/png_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lightbox;
  int32_t count = 0;
  {
    TIEMemoryView stream(data, size);
    count = CountPngFrames(stream);
  }
  uint64_t sum = uint64_t(count);
  // The last frame draws every frame before it; a second, nearer one checks a load that stops early.
  for (int32_t frame : {std::min(count - 1, 64), 1}) {
    TIEMemoryView stream(data, size);
    TIEBitmap bitmap;
    TIOParams params;
    params.SetImageIndex(frame);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIELoadContext ctx{stream, bitmap, params, progress, ""};
    try {
      LoadBodyPNG(ctx);
    } catch (const std::exception&) {
    }
    sum += FuzzChecksum(bitmap) + uint64_t(params.LoadWarningCount);
  }
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
