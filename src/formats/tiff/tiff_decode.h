// TIFF image decoding: the target pixel format, the checks of the image's structure, allocation, the
// transparency mask, and the hand-off to the strip and tile decoding (tiff_units.h), whose rows are
// decompressed (tiff_decompress.h), classified (tiff_classify.h) and converted (tiff_convert.h).
#pragma once

#include "formats/tiff/tiff_context.h"
#include "image/iebitmap.h"
#include "streams/progress.h"

namespace lightbox {

// Target pixel format for the image; viaFloat is set when decoding goes through a temporary ie32f bitmap.
TIEPixelFormat ChooseTIFFPixelFormat(const TTIFFReaderContext& ctx, bool nativePixelFormat, bool& viaFloat);

// Decodes the pixels of the selected IFD into bitmap: allocation, mask set-up, strips or tiles, and the
// finishing steps. Failures set Aborting.
void DecodeTIFFImage(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress);

}  // namespace lightbox
