// Fuzz target for the imaging service's HEIF codec (libheif plus our glue): every top-level image
// of a small file decoded and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/heif_service.h"
#include "platform/service_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink =
      lightbox::FuzzServiceFrames(data, size, lightbox::IEHeifImageCount, lightbox::IEHeifDecode);
  (void)sink;
  return 0;
}
