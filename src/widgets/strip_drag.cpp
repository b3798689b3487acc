/*
 * Turns strip entry names into the URL list of a drag or copy. StripDragData sorts each name into
 * web address, archive member or ordinary file, and has WriteMember extract members to disk
 * because a URL needs a real file behind it. A member that fails is skipped and the loop goes on;
 * only the first failure's reason reaches the caller.
 */
#include "widgets/strip_drag.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <atomic>

#include "io/archive_frames.h"
#include "platform/web_fetch.h"
#include "streams/spill_buffer.h"
#include "widgets/strip_io.h"
#include "widgets/thumbnail_cache.h"

namespace lightbox {

namespace {

// Writes the archive member's bytes to a file of its own name in a new folder under folder.
bool WriteMember(const std::string& archive, const std::string& entry, const QString& folder, QString& path,
                 QString& why) {
  TIESpillBuffer data;
  std::string reason;
  if (!ReadArchiveEntry(archive, entry, data, reason)) {
    why = QString::fromStdString(reason);
    return false;
  }
  // A folder per copy, so that members of the same name from different archives do not meet.
  static std::atomic<unsigned> serial{0};
  const QString dir = folder + QStringLiteral("/%1").arg(serial++);
  // Both separators are cut, so the copy lands directly in its own folder: "a/b\x.png" becomes
  // "x.png". An entry ending in a separator leaves an empty base, which is refused below before
  // any folder is made.
  const size_t slash = entry.find_last_of("/\\");
  const QString base = StripNameText(slash == std::string::npos ? entry : entry.substr(slash + 1));
  if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String("..") || !QDir().mkpath(dir)) {
    why = QCoreApplication::translate("lightbox::TStripDrag", "no place for a copy of the member");
    return false;
  }
  path = dir + QLatin1Char('/') + base;
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) {
    why = out.errorString();
    return false;
  }
  char buffer[1 << 16];
  for (int64_t at = 0; at < data.Size();) {
    const int64_t n = data.ReadAt(at, buffer, int64_t(sizeof buffer));
    // A short write counts as a failure too, and the partial file is removed so that no truncated
    // copy stays behind.
    if (n <= 0 || out.write(buffer, n) != n) {
      why =
          QCoreApplication::translate("lightbox::TStripDrag", "the copy of the member could not be written");
      out.remove();
      return false;
    }
    at += n;
  }
  return true;
}

}  // namespace

std::unique_ptr<QMimeData> StripDragData(const std::vector<std::string>& names, const QString& folder,
                                         QString* why) {
  QList<QUrl> urls;
  QString first;
  for (const std::string& name : names) {
    std::string file, archive, entry;
    int frame = 0;
    SplitStripName(name, file, frame);
    QString reason;
    if (file.empty()) continue;
    if (IEIsWebAddress(file)) {
      urls << QUrl::fromEncoded(QByteArray::fromStdString(file));
      continue;
    }
    bool member = SplitArchivePath(file, archive, entry);
    // Differing lengths mean SplitStripName cut off a frame suffix. "b.zip::2" becomes members[2];
    // for "a.tif::3" the member list is empty, so the name falls through to the file's own URI.
    if (!member && name.size() != file.size()) {
      // A frame of an archive is its image member of that place.
      const std::vector<std::string> members = StripArchiveMemberNames(file);
      if (frame >= 0 && size_t(frame) < members.size()) {
        archive = file;
        entry = members[size_t(frame)];
        member = true;
      }
    }
    if (member) {
      QString path;
      if (WriteMember(archive, entry, folder, path, reason))
        urls << QUrl::fromLocalFile(path);
      else if (first.isEmpty())
        first = StripNameText(entry) + QStringLiteral(": ") + reason;
      continue;
    }
    urls << QUrl::fromEncoded(TThumbnailCache::UriOf(file).toLatin1());
  }
  // Set on success as well, so a caller can get data and still learn that a member was left out.
  if (why) *why = first;
  if (urls.isEmpty()) return nullptr;
  auto data = std::make_unique<QMimeData>();
  data->setUrls(urls);
  // The format is the word "copy" followed by one encoded URI per line, with no newline at the
  // end.
  QByteArray gnome("copy");
  for (const QUrl& u : urls) gnome += '\n' + u.toEncoded();
  data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
  return data;
}

}  // namespace lightbox
