// Frame counting: how many images (frames, pages, directory entries) a file holds.
#pragma once

#include <cstdint>
#include <string>

#include "streams/load_limits.h"

// The families' own counters, for callers that count a stream.
#include "formats/bmp/icon_probe.h"
#include "formats/pcx/pcx_probe.h"
#include "formats/tiff/tiff_probe.h"

namespace lightbox {

class TStream;
class TIESpillBuffer;

// Number of frames of the file; 0 when it holds no image that can be loaded. A name with a frame suffix
// is not an existing file and counts 0. Counted under the default limits, or the ones a caller's loads use
// (a video whose frames are over the pixel limit holds nothing to load; other counters read headers only).
int32_t CountFileFrames(const std::string& FileName);
int32_t CountFileFrames(const std::string& FileName, const TIELoadLimits& limits);

// Frames of bytes fetched for a name (a web address, a name inside an archive), counted as a local copy
// named with the name's extension would be.
int32_t CountFetchedFrames(const TIESpillBuffer& bytes, const std::string& name, const TIELoadLimits& limits);

}  // namespace lightbox
