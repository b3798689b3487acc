// Adapter to the platform imaging service: the formats it decodes beyond our own readers. On this platform
// its codecs are libheif (HEIF/HEIC, AVIF and image sequences, id 33), jxrlib (HD Photo / JPEG XR, id 29)
// and libjxl (JPEG XL, the "other images" entry 99); it also reads WebP through the WebP engine. It has no
// DirectDraw Surface codec.
#pragma once

#include <cstdint>

#include "image/ie_types.h"

namespace lightbox {

class TStream;

// Number of codecs the service has. Computed once.
int32_t IEImagingServiceCodecCount();
// Available when it has at least one codec, unless IEGlobalSettings().ImagingServiceState forces the answer.
bool IEImagingServiceAvailable();
// Whether the service's decoder for the stream is the one for that id's format (false when unavailable).
// Reads the first bytes only; the stream position is left where it was.
bool IEImagingServiceProbe(TStream& stream, TIOFileType fileType);
// Frames of a stream the service can decode, else 0. The stream position is left where it was.
int32_t IEImagingServiceFrameCount(TStream& stream);

}  // namespace lightbox
