// Fuzz target for the metafile import (libwmf plus our glue): a small metafile drawn
// and read to the last byte.
#include <cstddef>
#include <cstdint>

#include "platform/service_fuzz.h"
#include "platform/wmf_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink = lightbox::FuzzServiceFrames(data, size, nullptr, lightbox::IEWmfDecode);
  (void)sink;
  return 0;
}
