#include "io/archive_frames.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/format_registry.h"
#include "io/zizirarize.h"
#include "platform/archive_library.h"
#include "streams/progress.h"
#include "streams/spill_buffer.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// Bytes of an entry without a known extension that are sniffed: every probe's header fits in them.
constexpr int64_t kSniffBytes = 64 * 1024;
// What an entry is read in after those.
constexpr int64_t kEntryPiece = 1 << 20;

bool IsNestedContainer(TIOFileType id) {
  return id == ioUnknown || id == ioArchive || id == ioAVI || id == ioWMV || id == ioMEDIAFILE;
}

// Files that archivers add beside the real ones (resource forks of another system).
bool IsSidecar(const std::string& name) {
  if (name.rfind("__MACOSX/", 0) == 0) return true;
  size_t slash = name.find_last_of('/');
  return name.compare(slash == std::string::npos ? 0 : slash + 1, 2, "._") == 0;
}

std::string BaseName(const std::string& name) {
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The format an entry's name promises, 0 when its extension names no readable format.
TIOFileType FormatByName(const std::string& name) {
  std::string ext = IEExtractFileExt(BaseName(name));
  if (ext.empty()) return ioUnknown;
  const TIEFileFormatInfo* info = FormatInfoByExtension(ext);
  if (!info || !info->ReadFunction || IsNestedContainer(info->FileType)) return ioUnknown;
  return info->FileType;
}

TIOFileType FormatByContent(const std::vector<uint8_t>& bytes) {
  TIEMemoryView view(bytes.data(), bytes.size());
  TIOFileType id = DetectStreamFormat(view);
  return IsNestedContainer(id) ? ioUnknown : id;
}

// Bytes a format that stores one image can put in a file per pixel at most: raw or run-length coded (widest
// sample layout, worst run-length expansion, ASCII samples for PNM), or JPEG (four 16-bit components at
// worse than raw coding); 0 for the others, whose data is not bounded by one image's pixels (frames,
// layers, previews, deflate streams of any length).
int64_t StoredBytesPerPixel(TIOFileType id) {
  switch (id) {
    case ioJPEG:
      return 16;
    case ioBMP:
    case ioPCX:
    case ioTGA:
      return 8;
    case ioPXM:
      return 24;
    case ioWBMP:
      return 1;
    default:
      return 0;
  }
}

// What such an entry can need: its header's pixels (or the pixel limit's, when the header cannot be read
// from the first bytes) at the widest layout, plus room for palettes and metadata. Bytes past it are never
// read; the rest of the entries can be up to kMaxArchiveEntryBytes.
int64_t EntryBound(TIOFileType id, const std::vector<uint8_t>& head, const TIELoadLimits& limits) {
  constexpr int64_t kSlack = int64_t(16) << 20;
  const int64_t perPixel = StoredBytesPerPixel(id);
  if (perPixel == 0) return kMaxArchiveEntryBytes;
  int64_t pixels = limits.Resolved().MaxImagePixels;
  ZIziraRiZE probe;
  probe.Limits = limits;
  TIEMemoryView view(head.data(), head.size());
  if (probe.ParamsFromStream(view, id) && probe.Params().Width > 0 && probe.Params().Height > 0)
    pixels = std::min<int64_t>(pixels, int64_t(probe.Params().Width) * probe.Params().Height);
  if (pixels <= 0 || pixels > (kMaxArchiveEntryBytes - kSlack) / perPixel) return kMaxArchiveEntryBytes;
  return pixels * perPixel + kSlack;
}

// Where a PNG's data ends (its IEND chunk), found by walking the chunk headers as the bytes arrive: a
// decoder never needs what follows. Gives up (end stays -1) on a header that is not a chunk's.
class PngEnd {
 public:
  int64_t End() const { return end_; }
  // The bytes [at, at + n) of the file, fed in order.
  void Feed(const uint8_t* p, size_t n, int64_t at) {
    while (!lost_ && end_ < 0 && next_ + 8 <= at + int64_t(n)) {
      if (next_ < tailAt_) {
        lost_ = true;
        break;
      }
      uint8_t h[8];
      for (int k = 0; k < 8; ++k) {
        const int64_t pos = next_ + k;
        h[k] = pos >= at ? p[pos - at] : tail_[size_t(pos - tailAt_)];
      }
      const uint32_t length = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
      const bool named = std::all_of(h + 4, h + 8, [](uint8_t c) { return std::isalpha(c) != 0; });
      if (length > 0x7FFFFFFFu || !named) {
        lost_ = true;
        break;
      }
      next_ += 12 + int64_t(length);
      if (std::equal(h + 4, h + 8, "IEND")) end_ = next_;
    }
    // The last bytes, for a header that starts in this piece and ends in the next.
    std::vector<uint8_t> joined(tail_);
    joined.insert(joined.end(), p + (n > 8 ? n - 8 : 0), p + n);
    const size_t keep = std::min<size_t>(8, joined.size());
    tail_.assign(joined.end() - std::ptrdiff_t(keep), joined.end());
    tailAt_ = at + int64_t(n) - int64_t(keep);
  }

 private:
  int64_t next_ = 8;  // the next chunk's header, after the signature
  int64_t end_ = -1;
  bool lost_ = false;
  std::vector<uint8_t> tail_;
  int64_t tailAt_ = 0;
};

// The current entry's data, read whole only when its first bytes show an image format, or its name
// promises one whose probe does not refuse them: an entry of a gigabyte of anything else is refused after
// its first kSniffBytes. A format whose data is bounded by its pixels is read only as far as it can need.
// Past a few megabytes the data goes to the temporary-file store.
bool ReadImageEntry(TIEArchiveReader& reader, const std::string& name, TIESpillBuffer& data,
                    const TIELoadLimits& limits, std::string& why) {
  data.Clear();
  std::vector<uint8_t> piece;
  bool complete = false;
  if (!reader.ReadData(kSniffBytes, piece, complete, why)) return false;
  TIOFileType id = FormatByContent(piece);
  if (id == ioUnknown) {
    const TIOFileType byName = FormatByName(name);
    const TIEFileFormatInfo* info = byName != ioUnknown ? FormatInfoById(byName) : nullptr;
    TIEMemoryView view(piece.data(), piece.size());
    if (info && (!info->TryFunction || info->TryFunction(view, byName))) id = byName;
  }
  if (id == ioUnknown) {
    why = "the archive entry " + BaseName(name) + " is not an image";
    return false;
  }
  int64_t bound = complete ? kMaxArchiveEntryBytes : EntryBound(id, piece, limits);
  if (!data.Expect(std::min(reader.DeclaredSize(), bound), why)) return false;
  PngEnd png;
  for (;;) {
    if (id == ioPNG && !complete) {
      png.Feed(piece.data(), piece.size(), data.Size());
      if (png.End() >= 0) bound = std::max(png.End(), data.Size());
    }
    const int64_t room = bound - data.Size();
    if (int64_t(piece.size()) > room) {
      if (bound == kMaxArchiveEntryBytes) {
        why = "the archive entry is too large";
        return false;
      }
      piece.resize(size_t(room));  // what follows is more than the image can use
      complete = true;
    }
    if (!data.Append(piece.data(), piece.size(), why)) return false;
    if (complete) {
      data.Finish();
      return true;
    }
    piece.clear();
    if (!reader.ReadMore(kEntryPiece, piece, complete, why)) return false;
  }
}

}  // namespace

bool ArchiveImageEntries(TStream& archive, std::vector<int32_t>& entries, std::string& why,
                         std::vector<std::string>* names) {
  entries.clear();
  if (names) names->clear();
  TIEArchiveReader reader;
  if (!reader.Open(archive, why)) return false;
  TIEArchiveEntry e;
  std::vector<uint8_t> head;
  while (reader.Next(e, why)) {
    if (IsSidecar(e.Name) || e.Size == 0) continue;
    bool image = FormatByName(e.Name) != ioUnknown;
    if (!image) {
      bool complete = false;
      std::string ignored;
      image = reader.ReadData(kSniffBytes, head, complete, ignored) && FormatByContent(head) != ioUnknown;
    }
    if (image) {
      entries.push_back(e.Index);
      if (names) names->push_back(e.Name);
    }
  }
  // Damage after some entries still leaves those: they can be shown.
  return why.empty() || !entries.empty();
}

int32_t CountArchiveImages(const std::string& fileName) {
  try {
    TFileStream file(fileName);
    std::vector<int32_t> entries;
    std::string why;
    if (!ArchiveImageEntries(file, entries, why)) return 0;
    return int32_t(entries.size());
  } catch (...) {
    return 0;
  }
}

void LoadArchiveImage(TStream& archive, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress) {
  const int64_t start = archive.Position();
  std::vector<int32_t> entries;
  std::string why;
  if (!ArchiveImageEntries(archive, entries, why)) return SetAborting(progress, why);
  params.SetImageCount(int32_t(entries.size()));
  if (entries.empty()) return SetAborting(progress, "the archive holds no images");
  if (index < 0 || size_t(index) >= entries.size())
    return SetAborting(progress, "the archive has no such image");

  // A second pass to the entry: archives are read in order, and most keep no index we could jump with.
  archive.SetPosition(start);
  TIEArchiveReader reader;
  if (!reader.Open(archive, why)) return SetAborting(progress, why);
  TIEArchiveEntry e;
  while (reader.Next(e, why) && e.Index != entries[size_t(index)]) {
  }
  if (e.Index != entries[size_t(index)])
    return SetAborting(progress, why.empty() ? "the archive is damaged" : why);
  TIESpillBuffer data;
  if (!ReadImageEntry(reader, e.Name, data, progress.Limits ? *progress.Limits : TIELoadLimits{}, why))
    return SetAborting(progress, why);

  TIESpillStream entry(data);
  TIOFileType id = DetectStreamFormat(entry);
  if (IsNestedContainer(id)) id = FormatByName(e.Name);
  if (id == ioUnknown)
    return SetAborting(progress, "the archive entry " + BaseName(e.Name) + " is not an image");
  ZIziraRiZE nested(&bitmap);
  if (progress.Limits) nested.Limits = *progress.Limits;  // the entry loads under the archive load's limits
  nested.Params().SetImageIndex(0);
  const bool ok = nested.LoadFromStream(entry, id) && !nested.Aborting();
  const int32_t count = int32_t(entries.size());
  if (&nested.Params() != &params) params.Assign(nested.Params());
  params.SetImageCount(count);
  params.SetImageIndex(index);
  if (!ok) {
    const std::string& reason = nested.AbortReason();
    SetAborting(progress, "the archive entry " + BaseName(e.Name) + " cannot be read" +
                              (reason.empty() ? std::string() : ": " + reason));
  }
}

void LoadArchiveImage(const std::string& fileName, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress) {
  TFileStream file(fileName);
  LoadArchiveImage(file, index, bitmap, params, progress);
}

bool SplitArchivePath(const std::string& name, std::string& archive, std::string& entry) {
  static const char* const kExtensions[] = {".zip", ".zipx",  ".cbz", ".epub", ".7z",  ".cb7",
                                            ".bz2", ".bzip2", ".gz",  ".gzip", ".cab", ".rar",
                                            ".cbr", ".tar",   ".cbt", ".iso",  ".lzh"};
  std::error_code ec;
  if (std::filesystem::is_regular_file(name, ec)) return false;
  for (size_t at = name.find_first_of("/\\"); at != std::string::npos;
       at = name.find_first_of("/\\", at + 1)) {
    const std::string prefix = name.substr(0, at);
    const std::string ext = IEExtractFileExt(prefix);
    const bool listed = std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) {
      return ext.size() == std::char_traits<char>::length(e) &&
             std::equal(ext.begin(), ext.end(), e,
                        [](char a, char b) { return std::tolower(uint8_t(a)) == b; });
    });
    if (!listed || !std::filesystem::is_regular_file(prefix, ec)) continue;
    archive = prefix;
    entry = name.substr(at + 1);
    std::replace(entry.begin(), entry.end(), '\\', '/');
    return !entry.empty();
  }
  return false;
}

bool ReadArchiveEntry(const std::string& archive, const std::string& entry, TIESpillBuffer& data,
                      std::string& why, const TIELoadLimits& limits) {
  data.Clear();
  TFileStream file(archive);  // an open error propagates, as for every load of a file
  TIEArchiveReader reader;
  if (!reader.Open(file, why)) return false;
  TIEArchiveEntry e;
  auto plain = [](const std::string& n) { return n.rfind("./", 0) == 0 ? n.substr(2) : n; };
  while (reader.Next(e, why)) {
    if (plain(e.Name) != entry) continue;
    return ReadImageEntry(reader, e.Name, data, limits, why);
  }
  if (why.empty()) why = "the archive has no entry " + entry;
  return false;
}

void LoadArchiveEntry(const std::string& archive, const std::string& entry, int32_t frame, TIEBitmap& bitmap,
                      TIOParams& params, TProgressRec& progress) {
  TIESpillBuffer data;
  std::string why;
  if (!ReadArchiveEntry(archive, entry, data, why, progress.Limits ? *progress.Limits : TIELoadLimits{}))
    return SetAborting(progress, why);
  LoadArchiveEntryData(data, entry, frame, bitmap, params, progress);
}

void LoadArchiveEntryData(const TIESpillBuffer& data, const std::string& entry, int32_t frame,
                          TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  TIESpillStream stream(data);
  TIOFileType id = DetectStreamFormat(stream);
  if (IsNestedContainer(id)) id = FormatByName(entry);
  if (id == ioUnknown)
    return SetAborting(progress, "the archive entry " + BaseName(entry) + " is not an image");
  ZIziraRiZE nested(&bitmap);
  if (progress.Limits) nested.Limits = *progress.Limits;
  nested.Params().SetImageIndex(frame);
  const bool ok = nested.LoadFromStream(stream, id) && !nested.Aborting();
  if (&nested.Params() != &params) params.Assign(nested.Params());
  params.FileType = id;
  if (!ok) {
    const std::string& reason = nested.AbortReason();
    SetAborting(progress,
                reason.empty() ? "the archive entry " + BaseName(entry) + " cannot be read" : reason);
  }
}

}  // namespace lightbox
