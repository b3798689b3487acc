// Fuzz target: the BMP reader and its load body over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/bmp/bmp_reader.h"
#include "formats/format_entries.h"
#include "image/settings.h"

using namespace lightbox;

namespace {

uint32_t Fold(uint32_t sum, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    sum = sum * 31 + uint32_t(v ^ (v >> 32));
  }
  for (; i < n; ++i) sum = sum * 31 + p[i];
  return sum;
}

// Reads every output byte so that a sanitizer sees any byte the decoder left unset.
uint32_t Checksum(TIEBitmap& bmp) {
  uint32_t sum = 0;
  const size_t bytes = (size_t(bmp.Width()) * size_t(bmp.BitCount()) + 7) / 8;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    sum = Fold(sum, bmp.Scanline(y), bytes);
    if (TIEBitmap* a = bmp.AlphaChannelOpt()) sum = Fold(sum, a->Scanline(y), size_t(bmp.Width()));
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
