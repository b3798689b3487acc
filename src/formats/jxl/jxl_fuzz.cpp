// Fuzz target for the imaging service's JPEG XL codec (libjxl plus our glue): every frame of a small
// file decoded and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/jxl_service.h"
#include "platform/service_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink =
      lightbox::FuzzServiceFrames(data, size, lightbox::IEJxlFrameCount, lightbox::IEJxlDecode);
  (void)sink;
  return 0;
}
