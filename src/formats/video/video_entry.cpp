// Video files: recognised (AVI by content, the others when the media service opens them) and counted here;
// their frames are loaded by the dispatch through the media service.
#include "formats/format_row.h"
#include "formats/video/video_probe.h"
#include "platform/format_services.h"

namespace lightbox {

namespace {

TIOFileType ProbeAVI(TStream& s) {
  return IsAVIStream(s) ? ioAVI : ioUnknown;
}

}  // namespace

TIEFormatRows VideoFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioAVI, "", "", false, false, ielkNone, nullptr, nullptr, nullptr, IEMediaFrameCount, ProbeAVI},
  };
  return kRows;
}

}  // namespace lightbox
