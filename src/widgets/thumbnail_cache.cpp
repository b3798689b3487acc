#include "widgets/thumbnail_cache.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "image/ioparams.h"

namespace lightbox {

namespace {

constexpr int kLarge = 256;
// Left as they are in the URI besides letters, digits and "-._~": the characters GLib's g_filename_to_uri
// keeps in a path, so that the key (the MD5 of the URI) is the one GTK programs and file managers use.
constexpr const char* kPathSafe = "/!$&'()*+,:=@";

// Seconds of the file's modification time; -1 when it cannot be read.
long long MTimeOf(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_mtime);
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

QString TThumbnailCache::PathOf(const std::string& fileName) const {
  const QByteArray md5 = QCryptographicHash::hash(UriOf(fileName).toUtf8(), QCryptographicHash::Md5).toHex();
  return root_ + QStringLiteral("/large/") + QString::fromLatin1(md5) + QStringLiteral(".png");
}

bool TThumbnailCache::Read(const std::string& fileName, QImage& thumb, TIOParams& params) const {
  if (!options_.Read) return false;
  const long long mtime = MTimeOf(fileName);
  if (mtime < 0) return false;
  // Texts from the image: the reader's own texts split keys at the colon.
  QImage image(PathOf(fileName), "png");
  if (image.isNull()) return false;
  if (image.text(QStringLiteral("Thumb::URI")) != UriOf(fileName)) return false;
  if (image.text(QStringLiteral("Thumb::MTime")).toLongLong() != mtime) return false;
  const int w = image.text(QStringLiteral("Thumb::Image::Width")).toInt();
  const int h = image.text(QStringLiteral("Thumb::Image::Height")).toInt();
  const int bits = image.text(QStringLiteral("X-Lightbox::BitsPerSample")).toInt();
  const int samples = image.text(QStringLiteral("X-Lightbox::SamplesPerPixel")).toInt();
  if (w <= 0 || h <= 0 || bits <= 0 || samples <= 0) return false;  // not one of ours: decode instead
  const int type = image.text(QStringLiteral("X-Lightbox::FileType")).toInt();
  thumb = std::move(image);
  params.Filename = fileName;
  params.Width = params.OriginalWidth = w;
  params.Height = params.OriginalHeight = h;
  params.BitsPerSample = bits;
  params.SamplesPerPixel = samples;
  params.FileType = type;
  return true;
}

void TThumbnailCache::Write(const std::string& fileName, const QImage& thumb, const TIOParams& params) const {
  if (!options_.Write || thumb.isNull()) return;
  const long long mtime = MTimeOf(fileName);
  if (mtime < 0) return;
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
  image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(params.Width));
  image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(params.Height));
  image.setText(QStringLiteral("Software"), QStringLiteral("Lightbox"));
  image.setText(QStringLiteral("X-Lightbox::BitsPerSample"), QString::number(params.BitsPerSample));
  image.setText(QStringLiteral("X-Lightbox::SamplesPerPixel"), QString::number(params.SamplesPerPixel));
  image.setText(QStringLiteral("X-Lightbox::FileType"), QString::number(params.FileType));
  // Texts on the image, not the writer: the writer's own texts split keys at the colon.
  QImageWriter writer(temp, "png");
  if (!writer.write(image)) {
    QFile::remove(temp);
    return;
  }
  QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0)
    QFile::remove(temp);
}

}  // namespace lightbox
