// PackBits run-length decoding (TIFF compression 32773, PSD channels, DICOM RLE segments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lightbox {

// Literals (at most 128 bytes) and runs (at most 129) are copied in whole blocks when the buffers allow it:
// the input must then be readable and the output writable this far past their ends.
inline constexpr size_t kPackBitsSlack = 160;

struct TPackBitsOptions {
  bool reversedBits = false;  // every input byte has its bit order reversed (TIFF fill order 2)
  bool run128 = false;        // header 128 is a run of 129 copies (as PSD reads it), not a no-op
  bool padded = false;        // both buffers have kPackBitsSlack bytes past their ends
};

// What a call left of a run that did not fit: the next call with the same carry writes it first.
struct TPackBitsCarry {
  size_t literal = 0;  // literal bytes still to copy from the input
  size_t run = 0;      // copies of value still to write
  uint8_t value = 0;
};

// Decodes input from cursor into out until outSize bytes are out or the input ends; bytes of the last run
// beyond outSize are consumed and dropped, or with carry kept for the next call (runs that cross rows).
// Returns the bytes written; bytes of out past them are undefined when padded.
size_t UnpackBits(std::span<const uint8_t> input, size_t& cursor, uint8_t* out, size_t outSize,
                  TPackBitsOptions options = {}, TPackBitsCarry* carry = nullptr);

}  // namespace lightbox
