// Decompressors behind TIFF strips and tiles that need no bitmap: deflate, PackBits rows and the unpacking of
// sub-byte samples. LZW, PackBits and bit reversal themselves are the shared codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/bit_reverse.h"
#include "codecs/packbits.h"
#include "codecs/tiff_lzw.h"

namespace lightbox {

// Inflates a deflate block (zlib format). Inflation stops at the stream end, at a data error (what was
// inflated so far is kept), or once maxOutput bytes are out: a block never needs more than its rows.
// zlib stream or version errors raise EIEException("Error").
std::vector<uint8_t> InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput);
// The same into out, whose memory is reused from block to block.
void InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput, std::vector<uint8_t>& out);

// Decompresses an LZMA block (an xz stream) the same way: at most maxOutput bytes, what a damaged stream
// gave before its damage kept, nothing for a stream whose decoder would need more than 256 MB.
void DecompressLZMATIFFBlock(std::span<const uint8_t> input, size_t maxOutput, std::vector<uint8_t>& out);

// Decodes PackBits input from cursor into row until rowSize bytes are out or the input ends. The rows of a
// strip or tile are one run-length stream: what the last run holds beyond the row goes to the next row
// through carry. Returns the bytes written.
inline size_t UnpackBitsRow(std::span<const uint8_t> input, size_t& cursor, uint8_t* row, size_t rowSize,
                            int fillOrder, TPackBitsCarry& carry) {
  return UnpackBits(input, cursor, row, rowSize, {.reversedBits = fillOrder == 2}, &carry);
}

// Unpacks count samples of bps bits (2 to 7, most significant first) from src into one byte each in dst.
// Greyscale values are scaled to 8 bits (4 bits x 17, 2 bits x 85, 7 bits x 2).
void UnpackTIFFSamples(const uint8_t* src, uint8_t* dst, int bps, size_t count, bool scaleGray);

}  // namespace lightbox
