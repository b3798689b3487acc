// Fuzz target: the BMP reader and its load body over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "formats/bmp/bmp_reader.h"
#include "formats/format_entries.h"
#include "image/settings.h"

using namespace lightbox;

namespace {

// Reads every output byte so that a sanitizer sees any byte the decoder left unset.
uint32_t Checksum(TIEBitmap& bmp) {
  uint32_t sum = 0;
  const size_t bytes = (size_t(bmp.Width()) * size_t(bmp.BitCount()) + 7) / 8;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* row = bmp.Scanline(y);
    for (size_t i = 0; i < bytes; ++i) sum = sum * 31 + row[i];
    if (TIEBitmap* a = bmp.AlphaChannelOpt())
      for (int32_t x = 0; x < bmp.Width(); ++x) sum += a->Scanline(y)[x];
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IEGlobalSettings().MaxImagePixels = 1 << 22;
  for (bool native : {false, true}) {
    TIEMemoryView s(data, size);
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = native;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIELoadContext ctx{s, bmp, params, progress, {}};
    try {
      LoadBodyBMP(ctx);
    } catch (const std::exception&) {
    }
    volatile uint32_t sink = Checksum(bmp);
    (void)sink;
  }
  TIEMemoryView s(data, size);
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  ParamsBodyBMP(s, params, progress);
  return 0;
}
