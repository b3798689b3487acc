// The EXIF orientation of a WebP file (its EXIF chunk), and turning the decoded image upright by it.
#pragma once

#include <cstdint>

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

// Orientation 1 to 8 from the file's EXIF chunk (read from the stream's position, which is restored); 1 when
// there is none or it cannot be read.
int32_t ReadWebPOrientation(TStream& s);

// Puts the orientation into params and, when params.JPEG_EnableAdjustOrientation is set (the setting JPEG
// photos are turned by), turns bitmap upright and reports orientation 1 with the turned size.
void ApplyWebPOrientation(int32_t orientation, TIOParams& params, TIEBitmap* bitmap);

}  // namespace lightbox
