// Fuzz target: the lossless and 12-bit JPEG decoders over arbitrary bytes, into a buffer sized from the
// frame header as a caller would size it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/ljpeg/ljpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lightbox;
  // Two threads whatever the size, so that restart intervals take the threaded path.
  static const TIELoadLimits limits = TIELoadLimits{-1, 2}.Resolved();
  const std::span<const uint8_t> in(data, size);
  JpegFrameInfo info;
  std::string reason;
  if (!ReadJpegFrameInfo(in, info, reason, limits)) return 0;
  const size_t stride = size_t(info.Width) * size_t(info.Components);
  std::vector<uint16_t> samples(stride * size_t(info.Height));
  int32_t rows = 0;
  DecodeJpegSamples(in, {samples.data(), samples.size(), stride}, reason, limits, &rows);
  // Read every sample so that an uninitialised one shows under the sanitizers.
  uint32_t sum = 0;
  for (uint16_t v : samples) sum = sum * 31 + v;
  volatile uint32_t sink = sum + uint32_t(rows);
  (void)sink;
  return 0;
}
