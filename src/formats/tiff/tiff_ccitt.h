// The fax decoder behind TIFF compressions 2 (modified Huffman), 3 (T.4) and 4 (T.6).
//
// Rows are 1 bit per pixel, most significant bit first, bit 1 = white (a row starts all white and black runs
// clear bits). Bit positions count from the first bit of the input block.
#pragma once

#include <cstdint>

namespace lightbox {

// Decodes one modified-Huffman (T.4 one-dimensional) row into row ((width + 7) / 8 bytes) and returns the
// bit position after it. fillOrder 2 reads each byte least significant bit first.
int64_t DecodeFaxRow1D(uint8_t* row, const uint8_t* input, int64_t inputSize, int fillOrder, int64_t bitPos,
                       int32_t width);

// Decodes one T.4 two-dimensional or T.6 row against refLine, copies the result into refLine and returns the
// bit position after it. eolWithFill: runs of zero bits before an end of line are fill.
int64_t DecodeFaxRow2D(uint8_t* row, const uint8_t* input, int64_t inputSize, bool eolWithFill, int fillOrder,
                       int64_t bitPos, uint8_t* refLine, int32_t width);

}  // namespace lightbox
