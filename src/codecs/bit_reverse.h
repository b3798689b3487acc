// Bytes with their bit order reversed (TIFF fill order 2, old-style LZW and fax data).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

// Each byte with its bit order reversed (fill order 2).
extern const uint8_t kTIFFBitReverse[256];
void ReverseTIFFBits(uint8_t* data, size_t count);

}  // namespace lightbox
