// What a HEIF file's boxes and coded streams say about the size an image decodes to, read without libheif:
// the HEIF adapter decodes in its own process only an image whose every size it can see is within what the
// file states; anything else goes to the memory-capped child.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

// True when item `item` of the file is a coded image (HEVC 'hvc1' or AV1 'av01', not a grid, an overlay or
// anything else libheif sizes from records of its own), stored in the file or its 'idat', with exactly one
// 'ispe' of at most maxWidth x maxHeight and one decoder configuration, and when every sequence header of its
// stream (the configuration's and those inside the data: HEVC SPS, AV1 sequence headers) declares a picture
// within that 'ispe' (plus the coding block padding a stream may add). False on any doubt.
bool HeifCodedSizeWithin(const uint8_t* data, size_t size, uint32_t item, uint32_t maxWidth,
                         uint32_t maxHeight);

}  // namespace lightbox
