// Placeholder until the fax decoder lands: every row fails, so CCITT strips fail cleanly.
#include "formats/tiff/tiff_ccitt.h"

namespace lightbox {

int64_t DecodeFaxRow1D(uint8_t*, std::span<const uint8_t>, int, int64_t, int32_t) { return -1; }
int64_t DecodeFaxRow2D(uint8_t*, std::span<const uint8_t>, bool, int, int64_t, uint8_t*, int32_t) { return -1; }
int64_t DecodeFaxRowG4(uint8_t*, std::span<const uint8_t>, bool, int, int64_t, uint8_t*, int32_t) { return -1; }

}  // namespace lightbox
