// Windows Metafile import through libwmf's raster device: the picture drawn at 96 pixels per inch, or to a
// requested width and/or height keeping its aspect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Draws the metafile. A positive params.LoadToWidth and/or LoadToHeight (when the caller asks for them, see
// the WMF family) sets the output size, aspect kept. With paramsOnly, or a null bitmap, only the size. Bad
// data fails the load with the reason.
void IEWmfDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly);

}  // namespace lightbox
