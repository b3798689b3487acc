// Which row conversion a TIFF image's sample layout goes through, and the layout facts the decoder's other
// parts share.
#pragma once

#include <cstdint>

#include "formats/tiff/tiff_context.h"
#include "image/ie_types.h"

namespace lightbox {

// Wider pixels than this are not decoded: it keeps a corrupt sample count from sizing huge row buffers.
constexpr int64_t kTIFFMaxBitsPerPixel = 256;
// Planes of a planar image that are read; the samples of further planes are ignored.
constexpr int kTIFFMaxPlanes = 10;

// The row conversions, one per supported sample layout. Generic covers every other integer or float layout
// of grey, RGB, palette and CMYK samples, sample by sample.
enum class TIFFRowKind {
  None,
  RGB8,
  RGB8Extra,
  RGB16,
  RGBA16,
  RGBF32,
  RGB555,
  Pal1,
  PalAlpha8,
  Pal,
  Gray8,
  GrayAlpha8,
  Gray16,
  Gray12,
  GrayF32,
  Bilevel,
  CMYK8,
  CMYK16,
  Lab8,
  YCbCr8,
  LogLuv,
  Generic
};

// Colour samples per pixel of a photometric interpretation the generic conversion reads; 0 for others.
int TIFFColourSamples(int photometric);

// 8-bit YCbCr with subsampling factors of 1, 2 or 4: rows of sample blocks.
bool IsTIFFYCbCr(const TTIFFReaderContext& c);

// Schemes whose rows may carry a predictor.
bool TIFFHasPredictor(int32_t compression);

// The conversion for the image's layout, read chunky or planar; None when there is none.
TIFFRowKind ClassifyTIFFRow(const TTIFFReaderContext& c, TIEPixelFormat fmt, bool planar);

}  // namespace lightbox
