// The images inside an archive, as frames of the archive file: frame N is the archive's N-th file entry
// that holds an image, decoded through the normal dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streams/load_limits.h"

namespace lightbox {

class TStream;
class TIESpillBuffer;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Positions (among the archive's file entries) of the entries that hold images: those named with the
// extension of a readable format, and those without one whose first bytes are recognised as an image.
// Archives and videos inside are not frames. False, with the reason, when the archive cannot be read.
// With names, also the entries' paths inside the archive, in the same order.
bool ArchiveImageEntries(TStream& archive, std::vector<int32_t>& entries, std::string& why,
                         std::vector<std::string>* names = nullptr);

// Number of image entries of the archive file; 0 on any error.
int32_t CountArchiveImages(const std::string& fileName);

// Decodes image entry `index` of the archive file into bitmap and params (the entry's own frame 0). The
// load's outcome is the Aborting flag of progress, with the reason.
void LoadArchiveImage(const std::string& fileName, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress);
// The same for an archive read from a stream.
void LoadArchiveImage(TStream& archive, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress);

// A name inside an archive ("comics.cbz/page03.png", "photos.zip/2024/a.jpg"): the archive file, which
// exists, and the entry's path in it. The archive is the shortest prefix that ends in an archive extension
// (zip, zipx, cbz, epub, 7z, cb7, bz2, bzip2, gz, gzip, cab, rar, cbr, tar, cbt, iso, lzh) followed by "/" or
// "\\" and that is a regular file. False when there is none, or when the whole name is itself a file.
bool SplitArchivePath(const std::string& name, std::string& archive, std::string& entry);

// The data of the entry at that path ("/"-separated; a leading "./" in the archive is ignored), finished
// in data (large entries in the temporary-file store): all of it, or as much as its format can need under
// the limits (formats stored raw or run-length coded: their header's pixels at the widest layout, plus
// room for metadata). False, with the reason, when the archive cannot be read, holds no such entry, the
// entry is too large, or its first bytes show no image format (then the rest of it is never read).
bool ReadArchiveEntry(const std::string& archive, const std::string& entry, TIESpillBuffer& data,
                      std::string& why, const TIELoadLimits& limits = {});

// Decodes frame `frame` of the entry at that path into bitmap and params, through the normal dispatch
// under the load's limits; params.FileType becomes the entry's format. The outcome is the Aborting flag of
// progress, with the reason.
void LoadArchiveEntry(const std::string& archive, const std::string& entry, int32_t frame, TIEBitmap& bitmap,
                      TIOParams& params, TProgressRec& progress);
// The same from the entry's data as ReadArchiveEntry gave it (entry names it, for its extension).
void LoadArchiveEntryData(const TIESpillBuffer& data, const std::string& entry, int32_t frame,
                          TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
