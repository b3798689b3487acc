#include <cstdint>
#include <vector>

#include "image/ioparams.h"

namespace lightbox {

// EXIF chunks are handed to the EXIF block parser once it is linked in; until then they are skipped.
bool PngParseExif(const std::vector<uint8_t>& data, TIOParams&, bool) { return !data.empty() && false; }

}  // namespace lightbox
