/*
 * Recognises camera-raw files by fixed letters in their first 16 bytes, some of which count only
 * after an II or MM byte-order mark.
 */
#include "metadata/camera_raw_signature.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "streams/probe_view.h"

namespace lightbox {

bool IsCameraRawSignature(TStream& s) {
  ProbeView p(s);
  // Only 16 bytes are compared, yet a stream needs 17 to be considered.
  if (p.Size() < 17) return false;
  uint8_t b[16];
  if (!p.At(0, b, 16)) return false;
  bool order = (b[0] == 'M' && b[1] == 'M') || (b[0] == 'I' && b[1] == 'I');
  if (order && ((b[2] == 'R' && b[3] == 'O') || (b[2] == 'O' && b[3] == 'R') || (b[2] == 'R' && b[3] == 'S')))
    return true;
  if (std::memcmp(b, "FUJIFILM", 8) == 0) return true;
  if (b[1] == 'M' && b[2] == 'R' && b[3] == 'M') return true;
  if (order && b[8] == 'C' && b[9] == 'R') return true;
  if (order && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R') return true;
  return false;
}

}  // namespace lightbox
