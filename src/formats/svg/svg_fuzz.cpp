// Fuzz target for the SVG import (librsvg and cairo plus our glue): a small document
// rendered and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/service_fuzz.h"
#include "platform/svg_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink = lightbox::FuzzServiceFrames(data, size, nullptr, lightbox::IESvgDecode);
  (void)sink;
  return 0;
}
