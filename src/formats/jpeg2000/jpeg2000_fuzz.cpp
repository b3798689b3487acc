// Fuzz target for the JPEG 2000 reader: the header first (params-only), then a full decode at the default
// pixel limit (a small input that makes the reader allocate far more than its data backs is a finding);
// every output byte is read, once per library.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg2000/jpeg2000_reader.h"
#include "image/settings.h"

namespace {

unsigned DecodeWith(lightbox::TIEImagingEngine engine, const uint8_t* data, size_t size) {
  using namespace lightbox;
  IEGlobalSettings().ActiveJPEG2000Engine = engine;
  TIOParams params;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  DecodeJpeg2000Buffer(data, size, nullptr, params, rec, {.ParamsOnly = true});
  if (aborting) return 0;
  TIEBitmap bmp;
  DecodeJpeg2000Buffer(data, size, &bmp, params, rec, {.OffsetSigned = false});
  unsigned sum = 0;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* r = bmp.Scanline(y);
    for (int64_t i = 0; i < (bmp.Width() * int64_t(bmp.BitCount()) + 7) / 8; ++i) sum += r[i];
  }
  return sum;
}

}  // namespace

// Both libraries see every input: OpenJPEG, then Grok (which takes the load when it may use every core).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned sum =
      DecodeWith(lightbox::ieenNative, data, size) + DecodeWith(lightbox::ieenDLL, data, size);
  return sum == 0xFFFFFFFF ? 1 : 0;
}
