// Fuzz target: PCX images, also reached as pages of a DCX file (the first four bytes choose).
#include <cstddef>
#include <cstdint>

#include "formats/pcx/pcx_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/streams.h"

using namespace lightbox;

namespace {

uint32_t Checksum(TIEBitmap& bmp, const TIOParams& params) {
  uint32_t sum = uint32_t(params.Width) ^ uint32_t(params.Height) ^ uint32_t(params.ColorMapCount());
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* row = bmp.Scanline(y);
    for (int64_t i = 0, n = (int64_t(bmp.Width()) * bmp.BitCount() + 7) / 8; i < n; ++i)
      sum = sum * 31 + row[i];
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The default pixel limit. Each DCX page may decode an image as large as the reader lets unbacked data
  // claim (64 MB): three pages keep that sum within the fuzzer's time and memory limits.
  static const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  volatile uint32_t sink = 0;
  const bool dcx = size >= 4 && data[0] == 0xB1 && data[1] == 0x68 && data[2] == 0xDE && data[3] == 0x3A;
  if (!dcx) {
    TIEMemoryView s(data, size);
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIOParams params;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    ReadPCXStream(s, &bmp, params, int64_t(size), p, false);
    sink = sink + Checksum(bmp, params);
    return 0;
  }
  int32_t pages = 1;
  for (int32_t i = 0; i < pages && i < 3; ++i) {
    TIEMemoryView s(data, size);
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIOParams params;
    params.SetImageIndex(i);
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    ReadDCXStream(s, &bmp, params, p, false);
    if (aborting && params.ImageCount() <= 0) break;
    pages = params.ImageCount();
    sink = sink + Checksum(bmp, params);
  }
  return 0;
}
