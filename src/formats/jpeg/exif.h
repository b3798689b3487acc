// EXIF blocks found in JPEG, PNG and PSD files, and turning an image upright by its EXIF orientation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"

namespace lightbox {

// Reads the TIFF structure of an EXIF block into IOParams' EXIF fields and decodes its thumbnail into
// EXIF_Bitmap. With CheckHeader the block must start with "Exif" and a zero byte (the structure then starts at
// byte 6). True when the header check passed.
bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader);

// Flips and rotates the bitmap (and its alpha channel) so that an image stored with this EXIF orientation
// shows upright. 1 and unknown values do nothing.
void ApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation);

}  // namespace lightbox
