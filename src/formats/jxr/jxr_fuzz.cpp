// Fuzz target for the imaging service's JPEG XR codec (jxrlib plus our glue): the image of a small
// file decoded and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/jxr_service.h"
#include "platform/service_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink =
      lightbox::FuzzServiceFrames(data, size, lightbox::IEJxrFrameCount, lightbox::IEJxrDecode);
  (void)sink;
  return 0;
}
