#include "io/frame_count.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "io/archive_frames.h"
#include "io/detect.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "io/load_names.h"
#include "platform/format_services.h"
#include "platform/web_fetch.h"
#include "streams/spill_buffer.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// Bytes that came from elsewhere (a download, an archive entry) counted as a temporary file named with
// their extension, so that every counter, the services' own included, sees what a local copy would show.
int32_t CountBytesAsFile(const TIESpillBuffer& body, std::string ext, const TIELoadLimits& limits) {
  if (ext.size() > 16 || ext.find('/') != std::string::npos) ext.clear();
  std::string path = (std::filesystem::temp_directory_path() / "lbcount-XXXXXX").string() + ext;
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), int(ext.size()));
  if (fd < 0) return 0;
  struct Remove {
    const char* path;
    ~Remove() { unlink(path); }
  } remove{name.data()};
  std::vector<uint8_t> piece(size_t(1) << 20);
  for (int64_t at = 0; at < body.Size();) {
    const int64_t got = body.ReadAt(at, piece.data(), int64_t(piece.size()));
    const uint8_t* p = piece.data();
    size_t left = got > 0 ? size_t(got) : 0;
    if (left == 0) {
      close(fd);
      return 0;
    }
    at += got;
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) {
        close(fd);
        return 0;
      }
      p += n;
      left -= size_t(n);
    }
  }
  close(fd);
  return CountFileFrames(name.data(), limits);
}

int32_t CountWebFrames(const std::string& url, const TIELoadLimits& limits) {
  bool aborting = false;
  TProgressRec rec;
  InitProgress(nullptr, &aborting, rec, nullptr);
  const TIELoadLimits resolved = limits.Resolved();
  rec.Limits = &resolved;  // the download's size cap follows the pixel limit
  TIESpillBuffer body;
  std::string why;
  if (!IEFetchUrl(url, TIEFetchOptions{}, rec, body, why)) return 0;
  return CountFetchedFrames(body, url, limits);
}

int32_t CountArchiveEntryFrames(const std::string& archive, const std::string& entry,
                                const TIELoadLimits& limits) {
  TIESpillBuffer data;
  std::string why;
  try {
    if (!ReadArchiveEntry(archive, entry, data, why, limits)) return 0;
  } catch (...) {
    return 0;
  }
  return CountFetchedFrames(data, entry, limits);
}

}  // namespace

int32_t CountFetchedFrames(const TIESpillBuffer& bytes, const std::string& name,
                           const TIELoadLimits& limits) {
  std::string path = IEIsWebAddress(name) ? WebAddressPath(name) : name;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  return CountBytesAsFile(bytes, IEExtractFileExt(path), limits);
}

int32_t CountFileFrames(const std::string& FileName) {
  return CountFileFrames(FileName, TIELoadLimits{});
}

int32_t CountFileFrames(const std::string& FileName, const TIELoadLimits& limits) {
  if (IEIsWebAddress(FileName)) return CountWebFrames(FileName, limits);
  if (IsFileUri(FileName)) {
    std::string path, why;
    return FileUriToPath(FileName, path, why) ? CountFileFrames(path, limits) : 0;
  }
  std::string archive, entry;
  if (SplitArchivePath(FileName, archive, entry)) return CountArchiveEntryFrames(archive, entry, limits);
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
