// Fuzz target for the WebP engine's entry (libwebp plus our glue): every frame of a small animation, or
// the still image, decoded and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/service_fuzz.h"
#include "platform/webp_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink =
      lightbox::FuzzServiceFrames(data, size, lightbox::IEWebPFrameCount, lightbox::IEWebPDecode);
  (void)sink;
  return 0;
}
