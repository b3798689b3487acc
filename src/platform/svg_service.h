// SVG import through librsvg and cairo: the document rendered at its own size (96 pixels per inch), or to
// a requested width and/or height keeping its aspect, onto a transparent canvas. Documents are read from
// memory with no base location, so they cannot pull in other files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Renders the document. A positive params.LoadToWidth and/or LoadToHeight (when the caller asks for them,
// see the SVG family) sets the output size, the aspect kept (both: the largest size inside them); without
// them the document's own size, scaled down to kDefaultDrawingPixels when larger. With paramsOnly, or a
// null bitmap, only the size. Bad data fails the load with the reason.
void IESvgDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly);

// The size an image of w x h gets when asked for toW x toH (0 = not asked), aspect kept; at least 1 x 1.
void IEFitImportSize(double w, double h, int32_t toW, int32_t toH, int64_t& outW, int64_t& outH);
// The same size before it is rounded up to whole pixels.
void IEFitImportSizeExact(double w, double h, int32_t toW, int32_t toH, double& outW, double& outH);

}  // namespace lightbox
