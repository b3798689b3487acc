// The freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails/large), shared with file managers and other
// viewers: a PNG per file, named by the MD5 of the file's URI, valid while its Thumb::MTime is the file's
// modification time. Reading it makes a reopened folder show its thumbnails without decoding the photos.
#pragma once

#include <QImage>
#include <QString>
#include <string>

namespace lightbox {

class TIOParams;

struct TThumbnailCacheOptions {
  bool Read = false;
  bool Write = false;
  QString Folder;  // the cache root; empty: $XDG_CACHE_HOME/thumbnails (~/.cache/thumbnails)
};

class TThumbnailCache {
 public:
  explicit TThumbnailCache(TThumbnailCacheOptions options = {});
  const TThumbnailCacheOptions& Options() const { return options_; }

  // The URI the cache is keyed by, for a file name as the file system has it.
  static QString UriOf(const std::string& fileName);
  // Where the thumbnail of fileName is kept.
  QString PathOf(const std::string& fileName) const;
  // A valid cached thumbnail of fileName, with the size and depth it recorded in params; false when there is
  // none, it is stale or reading is off. Any thread.
  bool Read(const std::string& fileName, QImage& thumb, TIOParams& params) const;
  // Keeps thumb (at most 256 pixels a side) for fileName, with params' size and depth; nothing when writing
  // is off. Any thread; written beside and renamed, so a reader never sees half a file.
  void Write(const std::string& fileName, const QImage& thumb, const TIOParams& params) const;

 private:
  TThumbnailCacheOptions options_;
  QString root_;
};

}  // namespace lightbox
