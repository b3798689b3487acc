// Fuzz target: the JPEG decoder over arbitrary bytes, at full size as colour and scaled in native formats.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg/jpeg_reader.h"
#include "image/settings.h"
#include "streams/fuzz_support.h"

namespace {

void DecodeOnce(const uint8_t* data, size_t size, bool native) {
  using namespace lightbox;
  TIEMemoryView stream(data, size);
  TIEBitmap bmp;
  TIOParams params;
  params.NativePixelFormat = native;
  if (native) {
    params.JPEG_Scale = ioJPEG_AUTOCALC;
    params.LoadToWidth = params.LoadToHeight = 64;
  }
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  try {
    DecodeJpegStream(stream, &bmp, params, progress, {.NativePixelFormat = native});
  } catch (const EStreamError&) {
  }
  volatile uint32_t sink = lightbox::FuzzChecksum(bmp);
  if (params.EXIF_Bitmap) sink = sink + lightbox::FuzzChecksum(*params.EXIF_Bitmap);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeOnce(data, size, false);
  DecodeOnce(data, size, true);
  return 0;
}
