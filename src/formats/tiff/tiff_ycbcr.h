// YCbCr codes placed by ReferenceBlackWhite (studio range: luma 16-235, chroma around 128 up to 240) moved
// to the full range the colour conversion assumes.
#pragma once

#include <cstdint>

#include "formats/tiff/tiff_context.h"
#include "image/iebitmap.h"

namespace lightbox {

struct TIFFYCbCrCodes {
  uint8_t map[3][256];   // Y, Cb, Cr code -> full-range code
  bool identity = true;  // the codes are full range already

  // From the image's ReferenceBlackWhite. Ranges that cannot be a YCbCr coding (an empty or reversed
  // range, chroma whose zero is not near 128) are taken as full range: some writers store 0-255 for every
  // component, which describes no chroma at all.
  explicit TIFFYCbCrCodes(const TTIFFReaderContext& c);
};

// Rows of Y, Cb, Cr samples (the JPEG decoder's raw output in an ie24RGB bitmap) turned into
// blue-green-red by the colour converter, the codes first moved to the full range.
void ConvertTIFFYCbCrRows(const TTIFFReaderContext& c, TIEBitmap& bmp);

}  // namespace lightbox
