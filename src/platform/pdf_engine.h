// The PDF engine of this platform: poppler (its C++ interface). A document is read from one of our
// streams into memory; pages are rendered one at a time, so page N costs the same whatever N is.
#pragma once

#include <cstdint>

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Resolution pages are rendered at unless the caller asks for another.
inline constexpr double kPDFDefaultDpi = 150.0;

// Renders page `page` (0-based) of the PDF at the stream's position into bitmap (ie24RGB, white paper) and
// fills params (size, resolution, page count, paper size in points, document information). With a null
// bitmap only params are filled. A page over kDefaultDrawingPixels at dpi is rendered at the lower
// resolution that fits it (params give the resolution used). A document it cannot open, a page outside it,
// or a page whose pixels exceed the pixel limit fail through progress with the reason.
void IEPDFRenderPage(TStream& stream, int32_t page, double dpi, TIEBitmap* bitmap, TIOParams& params,
                     TProgressRec& progress);

}  // namespace lightbox
