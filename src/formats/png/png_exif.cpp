#include <cstdint>
#include <vector>

#include "formats/jpeg/exif.h"
#include "image/ioparams.h"

namespace lightbox {

// EXIF chunks of PNG files go through the same block reader as JPEG's APP1 segments.
bool PngParseExif(const std::vector<uint8_t>& data, TIOParams& params, bool checkHeader) {
  if (data.empty()) return false;
  return ParseExifBlock(data.data(), data.size(), params, checkHeader);
}

}  // namespace lightbox
