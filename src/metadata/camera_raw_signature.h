// The camera-raw signature probe (TIFF-based and other raw containers): shared by the TIFF and JPEG probes,
// which leave such files to the raw reader.
#pragma once

#include <cstdint>

#include "image/file_types.h"

namespace lightbox {

class TStream;

bool IsCameraRawSignature(TStream& s);

}  // namespace lightbox
