#include "widgets/thumbnail_cache.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "image/ioparams.h"

namespace lightbox {

namespace {

constexpr int kNormal = 128, kLarge = 256;
// Left as they are in the URI besides letters, digits and "-._~": the characters GLib's g_filename_to_uri
// keeps in a path, so that the key (the MD5 of the URI) is the one GTK programs and file managers use.
constexpr const char* kPathSafe = "/!$&'()*+,:=@";

// The file's modification time (seconds) and size; false when it is no regular file.
bool StampOf(const std::string& fileName, long long& mtime, long long& size) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mtime = static_cast<long long>(st.st_mtime);
  size = static_cast<long long>(st.st_size);
  return true;
}

}  // namespace

TThumbnailCache::TThumbnailCache(TThumbnailCacheOptions options) : options_(std::move(options)) {
  root_ = options_.Folder;
  if (root_.isEmpty()) {
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    root_ =
        (xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.cache") : xdg) + QStringLiteral("/thumbnails");
  }
}

QString TThumbnailCache::UriOf(const std::string& fileName) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(fileName, ec).lexically_normal().string();
  if (ec) path = fileName;
  return QStringLiteral("file://") +
         // The bytes themselves are escaped (QUrl's form would read them as UTF-8 and merge every name that
         // is not into one key).
         QString::fromLatin1(QByteArray::fromStdString(path).toPercentEncoding(kPathSafe));
}

QString TThumbnailCache::PathOf(const std::string& fileName, const QString& folder) const {
  const QByteArray md5 = QCryptographicHash::hash(UriOf(fileName).toUtf8(), QCryptographicHash::Md5).toHex();
  return root_ + QLatin1Char('/') + folder + QLatin1Char('/') + QString::fromLatin1(md5) +
         QStringLiteral(".png");
}

TThumbnailSource TThumbnailCache::Read(const std::string& fileName, const TThumbnailWant& want, QImage& thumb,
                                       TIOParams& params) const {
  if (!options_.Read) return TThumbnailSource::None;
  long long mtime = 0, bytes = 0;
  if (!StampOf(fileName, mtime, bytes)) return TThumbnailSource::None;
  const QString uri = UriOf(fileName);
  const struct {
    QString folder;
    int side;
  } folders[] = {{QStringLiteral("large"), kLarge}, {QStringLiteral("normal"), kNormal}};
  for (const auto& f : folders) {
    QImageReader reader(PathOf(fileName, f.folder), "png");
    // Any program may have written the file: its header's size is checked before a buffer is made for it.
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0 || size.width() > f.side || size.height() > f.side) continue;
    QImage image;
    if (!reader.read(&image)) continue;
    // Texts from the image: the reader's own texts split keys at the colon.
    auto text = [&](const char* key) { return image.text(QString::fromLatin1(key)); };
    bool number = false;
    if (text("Thumb::URI") != uri || text("Thumb::MTime").toLongLong(&number) != mtime || !number) continue;
    if (const QString s = text("Thumb::Size"); !s.isEmpty() && s.toLongLong() != bytes) continue;
    const int w = text("Thumb::Image::Width").toInt();
    const int h = text("Thumb::Image::Height").toInt();
    const int bits = text("X-Lightbox::BitsPerSample").toInt();
    const int samples = text("X-Lightbox::SamplesPerPixel").toInt();
    params.Filename = fileName;
    params.Width = params.OriginalWidth = std::max(w, 0);
    params.Height = params.OriginalHeight = std::max(h, 0);
    if (w > 0 && h > 0 && bits > 0 && samples > 0) {
      // Ours. Those written before the orientation was recorded were made upright.
      const QString oriented = text("X-Lightbox::Oriented");
      if ((oriented.isEmpty() || oriented == QLatin1String("1")) != want.Oriented) continue;
      params.BitsPerSample = bits;
      params.SamplesPerPixel = samples;
      params.FileType = text("X-Lightbox::FileType").toInt();
      thumb = std::move(image);
      return TThumbnailSource::Ours;
    }
    // Another program's: a normal one is too small for a larger cell, unless it is the whole picture.
    const bool whole = w > 0 && h > 0 && w <= size.width() && h <= size.height();
    if (f.side < want.Pixels && !whole) continue;
    thumb = std::move(image);
    return TThumbnailSource::Other;
  }
  return TThumbnailSource::None;
}

void TThumbnailCache::Write(const std::string& fileName, const QImage& thumb, const TIOParams& params,
                            const TThumbnailWant& want) const {
  if (!options_.Write || thumb.isNull()) return;
  long long mtime = 0, bytes = 0;
  if (!StampOf(fileName, mtime, bytes)) return;
  if (fileName.rfind(QFile::encodeName(root_ + QLatin1Char('/')).toStdString(), 0) == 0)
    return;  // never thumbnails of thumbnails
  const QString path = PathOf(fileName);
  QDir().mkpath(root_ + QStringLiteral("/large"));
  QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QImage image = thumb;
  image.setDevicePixelRatio(1.0);
  if (image.width() > kLarge || image.height() > kLarge)
    image = image.scaled(kLarge, kLarge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  static std::atomic<unsigned> serial{0};
  const QString temp =
      path + QStringLiteral(".%1.%2.tmp").arg(QCoreApplication::applicationPid()).arg(serial++);
  image.setText(QStringLiteral("Thumb::URI"), UriOf(fileName));
  image.setText(QStringLiteral("Thumb::MTime"), QString::number(mtime));
  image.setText(QStringLiteral("Thumb::Size"), QString::number(bytes));
  image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(params.Width));
  image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(params.Height));
  image.setText(QStringLiteral("Software"), QStringLiteral("Lightbox"));
  image.setText(QStringLiteral("X-Lightbox::BitsPerSample"), QString::number(params.BitsPerSample));
  image.setText(QStringLiteral("X-Lightbox::SamplesPerPixel"), QString::number(params.SamplesPerPixel));
  image.setText(QStringLiteral("X-Lightbox::FileType"), QString::number(params.FileType));
  image.setText(QStringLiteral("X-Lightbox::Oriented"),
                want.Oriented ? QStringLiteral("1") : QStringLiteral("0"));
  // Texts on the image, not the writer: the writer's own texts split keys at the colon.
  QImageWriter writer(temp, "png");
  // zlib's fastest level: a detailed thumbnail barely compresses, and the default level costs a photo's
  // decode time again in a cold run.
  writer.setQuality(80);
  if (!writer.write(image)) {
    QFile::remove(temp);
    return;
  }
  QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0)
    QFile::remove(temp);
}

}  // namespace lightbox
