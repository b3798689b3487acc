// Icon and cursor directory probes.
#pragma once

#include <cstdint>

#include "image/file_types.h"

namespace lightbox {

class TStream;

// The directory check shared by the ICO and CUR counters and readers (the probes also want every announced
// entry): reserved 0, the given type and
// at least one sound entry. Returns how many entries the directory holds: the header's count, or fewer when
// the entries past them would lie in image data or past the file (0 when the check fails).
int32_t CheckIconDirectory(TStream& s, uint16_t type);
bool IsICOStream(TStream& s);
bool IsCURStream(TStream& s);
// The image count of an icon's directory (CheckIconDirectory).
int32_t CountIconImages(TStream& Stream);
// The same for a cursor.
int32_t CountCursorImages(TStream& Stream);

}  // namespace lightbox
