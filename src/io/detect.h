// Content sniffing: which format a stream or a file holds, from its first bytes.
#pragma once

#include <cstdint>
#include <string>

#include "image/ie_types.h"

namespace lightbox {

class TStream;

// The file-type id of the data at the stream's position, 0 when nothing recognises it. The position is the
// same on return; never raises.
TIOFileType DetectStreamFormat(TStream& Stream);

// Detection modes of DetectFileFormat.
enum : int32_t {
  iedmContent = 0,              // trust the content
  iedmContentAndExtension = 1,  // content and extension must agree
  iedmExtensionFallback = 2,    // content, else the extension
};

// Sniffs a file and reconciles the answer with its extension (Mode 0, 1 or 2). 0 for an empty name, a
// missing file or a folder; never raises.
TIOFileType DetectFileFormat(const std::string& FileName, int32_t Mode = iedmContent);

// The probes, each reading from the stream's position and putting it back. They may raise on streams that
// fail; DetectStreamFormat catches that.
bool IsHDPStream(TStream& s);
bool IsTIFFStream(TStream& s);
bool IsRawTIFFStream(TStream& s);
bool IsCameraRawSignature(TStream& s);
bool IsDICOMStream(TStream& s);
bool IsPNGStream(TStream& s);
bool IsICOStream(TStream& s);
bool IsCURStream(TStream& s);
bool IsTGAStream(TStream& s);
bool IsPNMStream(TStream& s);
bool IsJP2Stream(TStream& s);
bool IsJ2KStream(TStream& s);
bool IsAVIStream(TStream& s);
bool IsDCXStream(TStream& s);
bool IsWMFStream(TStream& s);
bool IsEMFStream(TStream& s);
bool IsPSDStream(TStream& s);
bool IsVectorObjectsStream(TStream& s, bool supportPresent);
bool IsLayersStream(TStream& s);
bool IsVectorAdvancedStream(TStream& s, bool supportPresent);
bool HasJPEGStartMarker(TStream& s);
bool IsPDFStream(TStream& s, bool engineAvailable);
bool IsSVGStream(TStream& s);
bool IsWebPStream(TStream& s);
bool IsArchiveStream(TStream& s, bool libraryLoaded);

// The directory check shared by the ICO and CUR probes and the cursor counter: reserved 0, the given type,
// at least one image and every directory entry sound. Returns the image count, 0 when the check fails.
int32_t CheckIconDirectory(TStream& s, uint16_t type);

}  // namespace lightbox
