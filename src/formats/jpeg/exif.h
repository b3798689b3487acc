// EXIF blocks found in JPEG, PNG and PSD files (turning images upright lives beside the TIFF reader).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"

namespace lightbox {

// Reads the TIFF structure of an EXIF block into IOParams' EXIF fields and decodes its thumbnail into
// EXIF_Bitmap. With CheckHeader the block must start with "Exif" and a zero byte (the structure then starts
// at byte 6). True when the header check passed.
bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader);

}  // namespace lightbox
