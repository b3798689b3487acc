// The imaging service's HD Photo / JPEG XR codec, through jxrlib: one image per file, converted by the
// library to 8-bit BGR (BGRA when the image has alpha).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Whether the data starts with the HD Photo file header (little-endian TIFF-like, identifier 0xBC).
bool IEJxrSignature(const uint8_t* data, size_t size);

// Images of a file in memory; 0 when jxrlib cannot read its header.
int32_t IEJxrFrameCount(const uint8_t* data, size_t size);

// Decodes the image (its size into params). With paramsOnly, or a null bitmap, only the parameters. Bad
// data fails the load with the reason.
void IEJxrDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly);

}  // namespace lightbox
