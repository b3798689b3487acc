#include "io/frame_count.h"

#include "io/archive_frames.h"
#include "io/detect.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "platform/format_services.h"
#include "streams/streams.h"

namespace lightbox {

int32_t CountFileFrames(const std::string& FileName) {
  return CountFileFrames(FileName, TIELoadLimits{});
}

int32_t CountFileFrames(const std::string& FileName, const TIELoadLimits& limits) {
  TIOFileType t = DetectFileFormat(FileName, iedmExtensionFallback);
  auto withFile = [&](auto&& count) -> int32_t {
    TFileStream file(FileName);  // an open error propagates, as for every counter that opens the file
    TIEBufferedReadStream buffered(file, 8192);
    return count(static_cast<TStream&>(buffered));
  };
  // Only the videos the load would hand to the media service are counted by it.
  if (t == ioUnknown) return IsMediaFileName(FileName) ? IEMediaFrameCount(FileName, limits) : 0;
  // Image entries are told by the dispatch's own sniffing, which sits here and not with the archive rows.
  if (t == ioArchive) return CountArchiveImages(FileName);
  if (const TIEFormatRow* row = FindFormatRow(t)) {
    if (row->CountFile) return row->CountFile(FileName);
    if (row->CountStream) return withFile(row->CountStream);
  }
  TIEFileFormatInfo* info = FormatInfoById(t);
  if (info && info->CountFunction) {
    TIECountImageStream f = info->CountFunction;
    int32_t n = withFile([f](TStream& s) { return f(s); });
    return n < 0 ? 0 : n;
  }
  return 1;
}

}  // namespace lightbox
