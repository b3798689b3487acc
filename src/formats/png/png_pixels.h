// The whole-buffer PNG pixel path: every IDAT chunk is read and inflated in one call into a buffer of the
// known decoded size, then unfiltered and converted row by row. libpng inflates through zlib in small
// pieces, which costs about as much as the rest of the decode together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/iebitmap.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

struct PngPixelSource {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool interlaced = false;
  std::vector<TRGB> palette;          // colour type 3
  std::vector<uint8_t> paletteAlpha;  // colour type 3 tRNS entries
  bool hasTrns = false;               // any tRNS chunk (the path declines colour and grey tRNS)
};

// The inflated image data, filter bytes included.
struct PngImageData {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// Decoded bytes (filter bytes included) of the image data, or 0 when the size does not fit in size_t.
uint64_t PngDecodedBytes(uint32_t width, uint32_t height, int bitDepth, int channels, bool interlaced);

// Whether this path can produce the same pixels the libpng path makes for these parameters.
bool PngPixelPathHandles(const PngPixelSource& src);

// Unfilters one row in place (filter type `filter`, `bpp` bytes per complete pixel, at least 1); `prev` is
// the unfiltered row above or null for the first row of a pass. False for an unknown filter type.
bool PngUnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t bytes, size_t bpp);

// Reads and inflates the image data of the PNG whose signature is at `signaturePos`; the stream's position
// is kept. False when the layout is not one this path handles or the data is not clean (a bad CRC, a short
// or overlong stream, an unknown filter type, too little memory): the caller then decodes another way.
bool InflatePngImageData(TStream& stream, int64_t signaturePos, const PngPixelSource& src, PngImageData& out);

// Unfilters `data` in place and writes 24-bit BGR rows into `bmp` (already allocated) and, when the layout
// has alpha, into `alpha`. False when the caller's progress asked to stop (rows so far kept).
bool WritePngPixels(PngImageData& data, const PngPixelSource& src, TIEBitmap& bmp, TIEBitmap* alpha,
                    TProgressRec& progress);

}  // namespace lightbox
