// LZW decoder of GIF image data, also used in raw mode for old-style TIFF LZW strips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lightbox {

class TStream;

// Decodes one LZW code stream into buffer, which holds width x height bytes (one index per pixel, rows top
// to bottom). Bytes that would fall below the last row are dropped; pixels the data does not reach keep what
// the buffer held.
//
// GIF mode: the stream stands on the minimum code size byte (2..11), followed by data sub-blocks.
// Raw mode: the rest of the stream is the code stream, minimum code size 8 (codes least significant bit
// first, as in GIF).
//
// Success or failure is signalled only by the stream position: on failure the stream is put back where it
// was found. Success with nothing to decode leaves the buffer untouched.
void DecodeGIFLZW(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* buffer,
                  bool rawMode);

// The same over a code stream already in memory (minimum code size given). Returns false on a failure.
// produced, when given, receives how many bytes were stored, counted in the order they arrive (for an
// interlaced frame: whole rows in pass order, then part of the next). With produced, the bytes after those of
// a frame that is not interlaced may hold scratch values: the caller fills them (this allows faster copies).
bool DecodeGIFLZWCodes(const uint8_t* codes, size_t length, int minCodeSize, int32_t height, int32_t width,
                       bool interlaced, uint8_t* buffer, size_t* produced = nullptr);

// The same for a frame read straight from the stream, which stands on its first data sub-block (past the
// minimum code size byte), without holding the frame: row(y, indices) receives every row of the frame once,
// as it is finished (in pass order when interlaced), bytes the data does not reach being 0. Memory is a
// window of the output (a few rows, more only while the code table refers further back). False on a
// failure; the rows are handed out all the same. produced, when given, receives how many bytes the data
// gave (in stream order) before it ended or failed.
bool DecodeGIFLZWRows(TStream& stream, int minCodeSize, int32_t height, int32_t width, bool interlaced,
                      const std::function<void(int32_t row, const uint8_t* indices)>& row,
                      size_t* produced = nullptr);

}  // namespace lightbox
