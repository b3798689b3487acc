// The imaging service's HEIF codec: HEIF/HEIC, AVIF and image collections through libheif. Every top-level
// image of the file is one frame; the file's own rotation, mirroring and cropping are applied; alpha and
// an embedded ICC profile are kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Whether the first bytes are a HEIF-family file type box of a brand libheif reads (still images, image
// sequences, AVIF). Needs the first 12 bytes at least; other ISO media files (MP4, MOV) are not claimed.
bool IEHeifSignature(const uint8_t* data, size_t size);

// Top-level images of a file in memory; 0 when libheif cannot read it.
int32_t IEHeifImageCount(const uint8_t* data, size_t size);

// Decodes top-level image params.ImageIndex() (its size and the image count into params). With paramsOnly,
// or a null bitmap, only the parameters. Bad data fails the load with the reason.
void IEHeifDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                  TProgressRec& progress, bool paramsOnly);

}  // namespace lightbox
