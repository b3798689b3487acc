// Archives: the registry entry the archive library brings. Their image entries are counted and decoded by
// the dispatch (io/archive_frames.cpp), which sends each entry through the normal load.
#include "formats/archive/archive_probe.h"
#include "formats/format_row.h"
#include "platform/format_services.h"

namespace lightbox {

namespace {

TIOFileType ProbeArchive(TStream& s) {
  return IsArchiveStream(s, IEArchiveLibraryLoaded()) ? ioArchive : ioUnknown;
}

}  // namespace

TIEFormatRows ArchiveFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioArchive, "Zip Archive", "ZIP;ZIPX;7Z;RAR;CBZ;CB7;CBR;TAR;CBT", true, false, ielkPlatform, nullptr,
       nullptr, nullptr, nullptr, ProbeArchive},
  };
  return kRows;
}

}  // namespace lightbox
