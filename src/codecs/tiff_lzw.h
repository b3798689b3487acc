// LZW as TIFF codes it (most significant bit first, early change), handed out row by row; old-style blocks
// (GIF's code stream) go through the GIF decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lightbox {

// State of one LZW block of rowsPerStrip rows (created on the first row, dropped at the end of the block).
// Blocks that begin with the bytes 0x00 and an odd byte are old-style LZW, GIF's code stream: they are
// decoded whole by the GIF decoder in raw mode. writableRows: the caller changes rows in place (predictors),
// so each row is handed out as a copy; otherwise rows point into the decoder's output.
class TIFFLZWDecoder {
 public:
  TIFFLZWDecoder(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder, size_t rowSize,
                 bool writableRows = true);
  // Starts the next block with the same decoder, keeping its buffers: fresh memory for every block of a
  // large image costs page faults that the decoding of the block does not.
  void Start(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder, size_t rowSize,
             bool writableRows = true);
  // The next row (rowSize bytes), or nullptr after a table overflow or a bad code right after a clear.
  const uint8_t* NextRow();
  bool OldStyle() const { return oldStyle_; }
  // Every decoded byte has been handed out and the data has ended: further rows would be empty.
  bool Exhausted() const { return !error_ && finished_ && consumed_ >= outLen_; }

 private:
  // A string of the table is a run of the block's output: it was written there when its code was first
  // used, so copying it needs no walk along prefixes. The one-byte strings sit in front of the output.
  struct Entry {
    uint32_t offset;
    uint16_t length;
    uint8_t first;
  };
  bool DecodeUntilRow();
  template <bool Reversed>
  bool DecodeLoop();
  // Makes out_ hold at least n bytes, keeping what it holds.
  void Reserve(size_t n);
  // Drops the output that nothing refers to any more, moving the rest to the front.
  void Compact();

  std::span<const uint8_t> in_;
  size_t inPos_ = 0;  // next input byte to load into the bit buffer
  uint64_t acc_ = 0;  // bit buffer, most significant bits first
  int nbits_ = 0;
  int fillOrder_ = 1;
  size_t rowSize_ = 0;
  int32_t width_ = 9, nextFree_ = 258, prev_ = -1;
  size_t prevStart_ = 0;  // where the previous code's string sits in out_
  size_t tableBase_ = 0;  // where the output stood at the last clear code: no string starts before it
  bool started_ = false, finished_ = false, error_ = false, oldStyle_ = false, writable_ = true;
  // The one-byte strings, then the block's output from the last rows and strings still needed on, plus room
  // for the longest string, so strings are written without checks. Rows are handed out from it in order.
  // Only bytes below outLen_ are meaningful: copies run up to 8 bytes past a string's end.
  std::unique_ptr<uint8_t[]> out_;
  size_t outCap_ = 0, outLen_ = 0, consumed_ = 0;
  std::vector<uint8_t> row_;  // the row handed out when rows are writable
  std::vector<Entry> table_;
};

// Returns the next row of an LZW block through state, creating the state on the first call. Called with an
// empty input, frees the state. The row pointer is null when the decoder reports an error. writableRows as
// for TIFFLZWDecoder.
const uint8_t* DecodeTIFFLZWRow(std::span<const uint8_t> input, int32_t rowsPerStrip, int fillOrder,
                                std::unique_ptr<TIFFLZWDecoder>& state, size_t rowSize,
                                bool writableRows = true);

}  // namespace lightbox
