#include "formats/bmp/icon_probe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "streams/endian.h"
#include "streams/probe_view.h"

namespace lightbox {

namespace {

bool IconProbe(TStream& s, uint16_t type);

}  // namespace

int32_t CheckIconDirectory(TStream& s, uint16_t type) {
  ProbeView p(s);
  if (p.Size() < 23) return 0;
  uint16_t reserved, t, count;
  if (!p.U16LE(0, reserved) || !p.U16LE(2, t) || !p.U16LE(4, count)) return 0;
  if (reserved != 0 || t != type || count < 1) return 0;
  // Headers that announce more images than the directory holds are common: the directory ends at the first
  // entry that would lie in an image's data or past the file, or that is not an entry.
  int64_t dataStart = INT64_MAX;
  int32_t n = 0;
  for (; n < count; ++n) {
    const int64_t at = 6 + int64_t(n) * 16;
    uint8_t e[16];
    if (at + 16 > dataStart || !p.At(at, e, 16)) break;
    const uint32_t size = LoadLE32(e + 8);
    const uint32_t off = LoadLE32(e + 12);
    if (e[3] != 0 || size == 0 || int64_t(off) < at + 16) break;
    dataStart = std::min<int64_t>(dataStart, off);
  }
  return n;
}

bool IsICOStream(TStream& s) {
  return IconProbe(s, 1);
}

bool IsCURStream(TStream& s) {
  return IconProbe(s, 2);
}

namespace {

// Recognising a file by content asks more than opening one: the whole directory the header announces.
bool IconProbe(TStream& s, uint16_t type) {
  const int32_t n = CheckIconDirectory(s, type);
  ProbeView p(s);
  uint16_t announced = 0;
  return n > 0 && p.U16LE(4, announced) && n == announced;
}

}  // namespace

// The entries of the directory that are there, however many the header announces.
int32_t CountIconImages(TStream& Stream) {
  return CheckIconDirectory(Stream, 1);
}

int32_t CountCursorImages(TStream& Stream) {
  return CheckIconDirectory(Stream, 2);
}

}  // namespace lightbox
