// The metadata pre-pass of the PNG reader: a walk over the raw chunks, independent of libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {

// From absolute position 0 of the stream (the position is restored): EXIF (eXIf and raw-profile text),
// XMP, other text chunks into PNG_Chunks, and the iCCP profile into the input profile. Damaged chunks are
// skipped without effect. True when an EXIF block with a resolution of its own (tag 282) was read.
bool ScanPngMetadataChunks(TStream& stream, TIOParams& params);

// The text chunks (keyword, text) of the whole file, before and after the image data, from the stream's
// position (the position is restored). Compressed text is inflated with a cap.
std::vector<std::pair<std::string, std::string>> ReadPngTextChunks(TStream& stream);

// Decodes an ImageMagick-style raw profile text ("\nexif\n   1234\n4578...") whose type line is "exif" or
// "xmp". Returns nothing when the type does not match.
std::optional<std::vector<uint8_t>> DecodeRawProfileText(std::string_view text, std::string_view type);

}  // namespace lightbox
