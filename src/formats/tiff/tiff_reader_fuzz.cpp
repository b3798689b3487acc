// Decodes every page (and the first sub-IFD) of arbitrary bytes through the TIFF reader.
#include <cstddef>
#include <cstdint>

#include "formats/tiff/tiff_reader.h"
#include "image/settings.h"
#include "streams/fuzz_support.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The default pixel limit: a small input that makes the reader allocate and touch a huge image is a
  // finding (run with -rss_limit_mb).
  uint64_t sum = 0;
  int32_t pages = 1;
  for (int32_t page = 0; page < pages && page < 8; ++page) {
    for (int32_t sub = -1; sub <= 0; ++sub) {
      TIEMemoryView view(data, size);
      TIEBufferedReadStream stream(view, 8192);
      TIEBitmap bmp;
      TIOParams params;
      params.SetImageIndex(page);
      params.TIFF_SubIndex = sub;
      params.NativePixelFormat = (page & 1) != 0;
      params.TIFF_EnableAdjustOrientation = true;
      bool aborting = false;
      TProgressRec pr;
      pr.Aborting = &aborting;
      std::unique_ptr<TIEMask> mask;
      int32_t n = 0;
      ReadTIFFStream(&bmp, stream, n, params, pr, mask);
      if (sub < 0) pages = n;
      sum += lightbox::FuzzChecksum(bmp);
      if (mask && !mask->IsEmpty())
        for (int32_t y = 0; y < mask->Height(); ++y) sum += mask->Scanline(y)[mask->Width() - 1];
    }
  }
  return sum == 0x12345 ? 1 : 0;
}
