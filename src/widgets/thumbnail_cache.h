// The freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails/normal|large), shared with file managers and
// other viewers: a PNG per file, named by the MD5 of the file's URI, valid while its Thumb::MTime is the
// file's modification time. Reading it makes a reopened folder show its thumbnails without decoding the
// photos.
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

// What the strip draws a thumbnail for.
struct TThumbnailWant {
  int Pixels = 256;      // the longest side of its cell, in device pixels
  bool Oriented = true;  // EXIF orientation applied to the picture
};

// Where a cached thumbnail came from.
enum class TThumbnailSource {
  None,   // nothing usable
  Ours,   // written by this program: the parameters hold the image's size, depth and format
  Other,  // another program's: only its picture (and the size, when it says) can be trusted; the caller
          // completes the parameters from the file's header and checks the picture can stand for it
};

class TThumbnailCache {
 public:
  explicit TThumbnailCache(TThumbnailCacheOptions options = {});
  const TThumbnailCacheOptions& Options() const { return options_; }

  // The URI the cache is keyed by, for a file name as the file system has it.
  static QString UriOf(const std::string& fileName);
  // Where the thumbnail of fileName is kept in the large (256 px) folder, or in `folder` ("normal"...).
  QString PathOf(const std::string& fileName, const QString& folder = QStringLiteral("large")) const;
  // A valid cached thumbnail of fileName for want: ours from the large folder, or one another program wrote
  // in the large or (when it is big enough) the normal folder. Any thread.
  TThumbnailSource Read(const std::string& fileName, const TThumbnailWant& want, QImage& thumb,
                        TIOParams& params) const;
  // Keeps thumb (at most 256 pixels a side) for fileName, with params' size and depth; nothing when writing
  // is off. Any thread; written beside and renamed, so a reader never sees half a file.
  void Write(const std::string& fileName, const QImage& thumb, const TIOParams& params,
             const TThumbnailWant& want) const;

 private:
  TThumbnailCacheOptions options_;
  QString root_;
};

}  // namespace lightbox
