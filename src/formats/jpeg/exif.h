// EXIF blocks found in JPEG, PNG and PSD files (turning images upright lives beside the TIFF reader).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_limits.h"

namespace lightbox {

// Reads the TIFF structure of an EXIF block into IOParams' EXIF fields and decodes its thumbnail into
// EXIF_Bitmap (under Limits, the load's; null: the defaults). With CheckHeader the block must start with
// "Exif" and a zero byte (the structure then starts at byte 6). True when the header check passed.
bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader,
                    const TIELoadLimits* Limits = nullptr);

}  // namespace lightbox
