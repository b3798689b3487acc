// Decompression of TIFF strips and tiles a row at a time, and the predictors that follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_codecs.h"
#include "formats/tiff/tiff_context.h"

namespace lightbox {

// Decompression state of one strip, tile or plane.
struct TIFFBlockState {
  std::span<const uint8_t> data;
  size_t cursor = 0;                    // uncompressed and PackBits input
  TPackBitsCarry packBits;              // a PackBits run that continues in the next row
  int64_t bitPos = 0;                   // CCITT input
  std::vector<uint8_t> refLine;         // two-dimensional CCITT
  TIFFFaxState fax;                     // CCITT: the reference line's changing elements
  std::unique_ptr<TIFFLZWDecoder> lzw;  // kept from block to block for its buffers
  bool lzwStarted = false;              // lzw holds this block's state
  std::vector<uint8_t> inflated;
  bool inflatedReady = false;
  std::vector<uint8_t> rowBuf;    // decompressed row
  std::vector<uint8_t> unpacked;  // sub-byte samples, one byte each
  bool exhausted = false;         // no input left for further rows
  bool unpack = true;             // sub-byte samples unpacked to one byte each
  // Rows handed out may be changed in place (a predictor, or a converter of the caller's whose input row is
  // not const): LZW then hands out copies rather than its own output, which later strings are copied from.
  // Fixed for the whole decode by whoever owns the state.
  bool rowsWritable = true;

  // Starts a new block, keeping the row buffers.
  void Reset(std::span<const uint8_t> block) {
    data = block;
    cursor = 0;
    packBits = {};
    bitPos = 0;
    refLine.clear();
    fax.Reset();
    lzwStarted = false;
    inflated.clear();
    inflatedReady = false;
    exhausted = false;
  }
};

// LogL (one sample) or LogLuv (three) in 16 bits, SGI log compressed: the layouts read as log values.
bool IsTIFFLogLuv(const TTIFFReaderContext& ctx);

// Bytes of one decoded row of w pixels (one plane when plane is set), before sub-byte unpacking.
size_t TIFFRowBytes(const TTIFFReaderContext& ctx, int64_t w, bool plane);

// Decompresses row r of a block of `rows` rows into row (which may point into the block data); rowLen gets
// the bytes row holds; row is null past the end of the data. Sub-byte samples come back unpacked to one
// byte each. False only for LZW errors and when a fax row cannot be decoded.
bool DecompressTIFFRow(int32_t r, TIFFBlockState& st, const uint8_t*& row, size_t& rowLen, size_t rowSize,
                       int32_t width, int32_t rows, const TTIFFReaderContext& ctx, bool plane);

// Reverses horizontal differencing (2) and the floating-point predictor (3) of one row in place.
void UndoTIFFPredictor(const TTIFFReaderContext& ctx, uint8_t* row, int32_t count, bool singlePlane);

}  // namespace lightbox
