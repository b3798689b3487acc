// Fuzz target for the fax decoder: the first 3 bytes pick the width, the scheme and the fill order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int32_t width = 1 + ((data[0] | (data[1] << 8)) % 4096);
  int mode = data[2] & 3;
  int fillOrder = (data[2] & 4) ? 2 : 1;
  std::span<const uint8_t> in(data + 3, size - 3);
  int64_t n = int64_t(in.size());
  std::vector<uint8_t> row(size_t(width + 7) / 8), ref(row.size(), 0xFF);
  int64_t bit = 0;
  unsigned sum = 0;
  for (int y = 0; y < 256 && bit < n * 8; ++y) {
    int64_t next = mode == 0   ? DecodeFaxRow1D(row.data(), in, fillOrder, bit, width)
                   : mode == 1 ? DecodeFaxRow2D(row.data(), in, true, fillOrder, bit, ref.data(), width)
                               : DecodeFaxRowG4(row.data(), in, false, fillOrder, bit, ref.data(), width);
    if (next <= bit) break;  // no progress: the decoder is at the end of its input
    bit = next;
    for (uint8_t b : row) sum += b;
  }
  return int(sum & 0);
}
