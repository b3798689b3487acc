// Turning a decoded image upright by its EXIF orientation (1 to 8); shared by the TIFF and JPEG readers.
#pragma once

#include <cstdint>

#include "image/iebitmap.h"
#include "image/iemask.h"

namespace lightbox {

// 2 mirror left-right, 3 rotate 180 degrees, 4 mirror top-bottom, 5 transpose, 6 rotate 90 degrees
// clockwise, 7 transverse, 8 rotate 90 degrees counter-clockwise; other values change nothing. The alpha
// channel follows the image.
void ApplyExifOrientation(TIEBitmap& bitmap, int32_t orientation);
void ApplyExifOrientation(TIEMask& mask, int32_t orientation);

}  // namespace lightbox
