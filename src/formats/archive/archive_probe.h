// Content probe of the archives the archive library reads.
#pragma once

namespace lightbox {

class TStream;

// Only when the archive library is loaded: the signature of a ZIP (a local file header or an empty archive's
// end record), 7z or RAR archive, a POSIX tar header ("ustar" at byte 257), or a gzip, bzip2, xz, zstd or
// lz4 file with a tar inside.
bool IsArchiveStream(TStream& s, bool libraryLoaded);

}  // namespace lightbox
