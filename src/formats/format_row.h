// What a reader family tells the dispatch about each format it reads: one row per file-type id.
//
// Every family exports its rows from `<family>_entry.cpp` through a function named `<Family>FormatRows`; the
// dispatch (io/format_families.cpp) gathers them in one list, builds the registry, the load table and the
// frame counters from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/file_types.h"
#include "streams/load_context.h"

namespace lightbox {

class TStream;

// How the dispatch runs a format.
enum TIELoadKind : uint8_t {
  ielkNone,      // no load handler (the id is only recognised or counted)
  ielkOwn,       // a load body of ours; the load's outcome is the Aborting flag
  ielkTIFF,      // our TIFF body: buffered stream, page count result
  ielkGIF,       // our GIF body: frame count result
  ielkPlatform,  // decoded by a platform service
  ielkVector,    // vector objects: the component is not part of this library
};

// Frames of a stream at its position (0 when it holds none).
using TIECountStreamFrames = int32_t (*)(TStream& stream);
// Frames of a file by name, for services that open the file themselves; also for counters that answer 0
// instead of raising when the file cannot be opened.
using TIECountFileFrames = int32_t (*)(const std::string& fileName);
// The content probe: the id of the format the stream at its position holds (the row's own, or a related one:
// the TIFF probe names TIFF-structured camera raw files), 0 when it is not one. It reads from the stream's
// position and may leave it anywhere; it may raise on a failing stream (detection then answers 0).
using TIEProbe = TIOFileType (*)(TStream& stream);

struct TIEFormatRow {
  TIOFileType Id = 0;
  const char* FullName = "";
  const char* Extensions = "";  // ";"-separated, upper case
  bool CanRead = false;         // listed in the registry when it can be read or written
  bool CanWrite = false;
  TIELoadKind Kind = ielkNone;
  TIELoadBody Load = nullptr;
  TIEParamsBody ParamsOnly = nullptr;
  TIECountStreamFrames CountStream = nullptr;  // neither counter: one image
  TIECountFileFrames CountFile = nullptr;
  TIEProbe Probe = nullptr;  // content-sniffed formats; io/detect.cpp runs the probes in its order
};

using TIEFormatRows = std::span<const TIEFormatRow>;

}  // namespace lightbox
