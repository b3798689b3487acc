// Fuzz target: the JPEG decoder over arbitrary bytes, at full size as colour and scaled in native formats.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg/jpeg_reader.h"
#include "image/settings.h"

namespace {

uint32_t Checksum(lightbox::TIEBitmap& b) {
  uint32_t sum = 0;
  if (b.IsEmpty()) return 0;
  const int64_t bytes = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < bytes; ++i) sum = sum * 31 + row[i];
  }
  return sum;
}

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
    LoadJpegImage(stream, nullptr, &bmp, params, progress, false, false, true, false, true, true, -1, native);
  } catch (const EStreamError&) {
  }
  volatile uint32_t sink = Checksum(bmp);
  if (params.EXIF_Bitmap) sink = sink + Checksum(*params.EXIF_Bitmap);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lightbox::IEGlobalSettings().MaxImagePixels = 1 << 22;
  DecodeOnce(data, size, false);
  DecodeOnce(data, size, true);
  return 0;
}
