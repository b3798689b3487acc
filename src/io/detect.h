// Content sniffing: which format a stream or a file holds, from its first bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/ie_types.h"

namespace lightbox {

class TStream;

// The file-type id of the data at the stream's position, 0 when nothing recognises it. The position is the
// same on return; never raises.
TIOFileType DetectStreamFormat(TStream& Stream);

// The ids whose row probes DetectStreamFormat asks, in order, after the stream headers; kDetectRegistered
// stands where the formats registered at run time are asked. Rows with a probe not listed are asked last.
inline constexpr TIOFileType kDetectRegistered = -1;
std::span<const TIOFileType> DetectionOrder();

// Detection modes of DetectFileFormat.
enum : int32_t {
  iedmContent = 0,              // trust the content
  iedmContentAndExtension = 1,  // content and extension must agree
  iedmExtensionFallback = 2,    // content, else the extension
};

// Sniffs a file and reconciles the answer with its extension (Mode 0, 1 or 2). 0 for an empty name, a
// missing file or a folder; never raises.
TIOFileType DetectFileFormat(const std::string& FileName, int32_t Mode = iedmContent);

// For a file the content probes do not recognise: the format its extension names when that format has no
// magic number to probe for (WBMP, DICOM data sets without the preamble), else 0. The reader then decides.
TIOFileType DetectUnmarkedFormatByExtension(const std::string& FileName);

}  // namespace lightbox
