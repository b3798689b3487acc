// The hand-off of JPEG-compressed TIFF data to the JPEG reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/tiff/tiff_context.h"
#include "image/iebitmap.h"
#include "streams/progress.h"

namespace lightbox {

// Decodes one JPEG-compressed (Compression 7) strip or tile of rows x cols pixels into bitmap at (x0, y0);
// only the part inside ImageWidth x ImageHeight is written. singleBlock: the image is one strip or tile, so
// the caller's progress record is used directly. False (with Aborting set) when the block cannot be decoded.
bool DecodeTIFFJpegBlock(TTIFFReaderContext& ctx, TIEBitmap& bitmap, int32_t y0, TProgressRec& progress,
                         int32_t rows, int32_t cols, std::span<const uint8_t> data, int32_t x0,
                         bool singleBlock);

// Decodes one plane of a planar JPEG-compressed strip or tile (a one-component datastream) into samples,
// rows x cols bytes; false when the block is not a JPEG plane of that size. progress gives the load's limits
// only: a plane that fails is reported by the caller.
bool DecodeTIFFJpegPlane(TTIFFReaderContext& ctx, std::span<const uint8_t> data, int32_t rows, int32_t cols,
                         std::vector<uint8_t>& samples, const TProgressRec& progress);

// Old-style JPEG (Compression 6, or an interchange format without JPEG-compression tags); allocates the
// bitmap as ie24RGB itself.
void DecodeOldJPEG(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress);

}  // namespace lightbox
