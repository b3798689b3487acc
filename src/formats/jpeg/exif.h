// EXIF blocks found in JPEG, PNG and PSD files (turning images upright lives beside the TIFF reader).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_limits.h"
#include "streams/streams.h"

namespace lightbox {

// Reads the TIFF structure of an EXIF block (Tiff holds it from its first byte): its fields into Params'
// EXIF group, and its thumbnail, not yet turned upright, into Params.EXIF_Bitmap (which it creates or
// empties first) under Limits (null: the defaults).
// The TIFF family provides it; JPEG does not see that family, so the dispatch hands it down once, at start.
using TExifTIFFReader = void (*)(TStream& Tiff, TIOParams& Params, const TIELoadLimits* Limits);
void SetExifTIFFReader(TExifTIFFReader Reader);
TExifTIFFReader ExifTIFFReader();

// Reads the TIFF structure of an EXIF block into IOParams' EXIF fields and decodes its thumbnail into
// EXIF_Bitmap (under Limits, the load's; null: the defaults). With CheckHeader the block must start with
// "Exif" and a zero byte (the structure then starts at byte 6). True when the header check passed. Without
// a TIFF reader handed down nothing is read and the thumbnail is left empty.
bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader,
                    const TIELoadLimits* Limits = nullptr);

}  // namespace lightbox
