// Fuzz target: the camera-raw reader (engine decode, previews, TIFF and CIFF metadata) and the engine probe
// over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "formats/raw/raw_reader.h"
#include "image/settings.h"
#include "platform/format_services.h"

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

void DecodeOnce(const uint8_t* data, size_t size, bool preview, int32_t index) {
  using namespace lightbox;
  TIEMemoryView stream(data, size);
  TIEBitmap bmp;
  TIOParams params;
  params.SetImageIndex(index);
  if (preview) {
    params.RAW_GetEmbeddedJpeg = 1;
    params.RAW_EmbeddedJpegMinWidth = params.RAW_EmbeddedJpegMinHeight = 1;
    params.RAW_EmbeddedJpegLoading = 1;
    params.RAW_HalfSize = true;
  }
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  try {
    DecodeCameraRawStream(stream, &bmp, params, false, progress);
  } catch (const EStreamError&) {
  }
  volatile uint32_t sink = Checksum(bmp);
  if (params.EXIF_Bitmap) sink = sink + Checksum(*params.EXIF_Bitmap);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lightbox::IEGlobalSettings().MaxImagePixels = 1 << 22;
  {
    lightbox::TIEMemoryView stream(data, size);
    volatile bool probed = lightbox::IECameraRawEngineProbe(stream);
    (void)probed;
  }
  DecodeOnce(data, size, false, 0);
  DecodeOnce(data, size, true, 1);
  return 0;
}
