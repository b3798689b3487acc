#include "formats/archive/archive_probe.h"

#include <string>
#include <vector>

#include "platform/archive_library.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The signatures of the compressions a tar may come in (gzip, bzip2, xz, zstd, lz4).
bool IsCompressedStream(ProbeView& p) {
  const std::vector<uint8_t> level = p.Bytes(3, 1);
  const bool bzip2 = p.Equals(0, "BZh", 3) && level.size() == 1 && level[0] >= '1' && level[0] <= '9';
  return bzip2 || p.Equals(0, "\x1F\x8B\x08", 3) ||
         p.Equals(0,
                  "\xFD"
                  "7zXZ\x00",
                  6) ||
         p.Equals(0, "\x28\xB5\x2F\xFD", 4) || p.Equals(0, "\x04\x22\x4D\x18", 4);
}

}  // namespace

bool IsArchiveStream(TStream& s, bool libraryLoaded) {
  if (!libraryLoaded) return false;
  ProbeView p(s);
  // "PK" alone also starts text; the record signature after it is what marks a ZIP.
  if (p.Equals(0, "PK\x03\x04", 4) || p.Equals(0, "PK\x05\x06", 4)) return true;
  if (p.Equals(0, "7z\xBC\xAF\x27\x1C", 6)) return true;
  if (p.Equals(0, "Rar!\x1A\x07\x00", 7) || p.Equals(0, "Rar!\x1A\x07\x01\x00", 8)) return true;
  if (p.Size() >= 512 && p.Equals(257, "ustar", 5)) return true;
  if (!IsCompressedStream(p)) return false;
  // A compressed file is an archive only when a tar is inside: the library decompresses its first header.
  const int64_t p0 = s.Position();
  bool tar = false;
  try {
    TIEArchiveReader reader;
    std::string why;
    tar = reader.Open(s, why);
  } catch (...) {
    tar = false;
  }
  s.SetPosition(p0);
  return tar;
}

}  // namespace lightbox
