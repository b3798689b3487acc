// The imaging service's JPEG XL codec, through libjxl: still images and animations (each displayed frame
// is one frame, blended as the file says), orientation applied, alpha and the colour profile kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Whether the data starts as a JPEG XL code stream or container.
bool IEJxlSignature(const uint8_t* data, size_t size);

// Displayed frames of a file in memory (headers only, no pixels); 0 when libjxl cannot read it.
int32_t IEJxlFrameCount(const uint8_t* data, size_t size);

// Decodes frame params.ImageIndex() (size, frame count and delay into params). With paramsOnly, or a null
// bitmap, only the parameters. Bad data fails the load with the reason.
void IEJxlDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly);

}  // namespace lightbox
