// Fuzz target: the camera-raw reader (engine decode, previews, TIFF and CIFF metadata) and the engine probe
// over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "formats/raw/raw_reader.h"
#include "platform/format_services.h"
#include "streams/fuzz_support.h"

namespace {

void DecodeOnce(const uint8_t* data, size_t size, bool preview, int32_t index) {
  using namespace lightbox;
  TIEMemoryView stream(data, size);
  static const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  TIEBitmap bmp;
  bmp.SetPixelLimit(limits.MaxImagePixels);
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
  progress.Limits = &limits;
  try {
    DecodeCameraRawStream(stream, &bmp, params, false, progress);
  } catch (const EStreamError&) {
  }
  volatile uint32_t sink = lightbox::FuzzChecksum(bmp);
  if (params.EXIF_Bitmap) sink = sink + lightbox::FuzzChecksum(*params.EXIF_Bitmap);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    lightbox::TIEMemoryView stream(data, size);
    volatile bool probed = lightbox::IECameraRawEngineProbe(stream);
    (void)probed;
  }
  DecodeOnce(data, size, false, 0);
  DecodeOnce(data, size, true, 1);
  return 0;
}
