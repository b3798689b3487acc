// The shared thumbnail cache: keys as the desktop's other programs make them, and the thumbnails those
// programs wrote taken where they can stand for the file.
#include "widgets/thumbnail_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "gui_support.h"
#include "image/ioparams.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {
namespace {

TEST(ThumbnailCacheKeys, UriAndFileNameAgreeWithOtherPrograms) {
  const struct {
    std::string path, uri;
  } cases[] = {
      {"/home/jens/photos/me.png", "file:///home/jens/photos/me.png"},
      {"/a b/c#d%e?;.jpg", "file:///a%20b/c%23d%25e%3F%3B.jpg"},
      {"/x/it's(1)+$&,=@:~!*.png", "file:///x/it's(1)+$&,=@:~!*.png"},
      {"/x/\xC3\xA9t\xE9.jpg", "file:///x/%C3%A9t%E9.jpg"},  // UTF-8 and a stray Latin-1 byte
  };
  for (const auto& c : cases) EXPECT_EQ(TThumbnailCache::UriOf(c.path).toStdString(), c.uri) << c.path;
  // Names that are not UTF-8 keep distinct keys.
  EXPECT_NE(TThumbnailCache::UriOf("/x/\xE9.jpg"), TThumbnailCache::UriOf("/x/\xE8.jpg"));

  // The cache's documented example key.
  QTemporaryDir dir;
  const TThumbnailCache cache({true, true, dir.path()});
  EXPECT_EQ(QFileInfo(cache.PathOf("/home/jens/photos/me.png")).fileName(),
            "c6ee772d9e49320e97ec29a7eb5b1697.png");
}

// A thumbnail another program wrote (red) for a photo (blue): the strip shows it, with the size and depth
// read from the photo's header, only while it is valid for the file and can stand for its picture (one
// frame, shown as stored); otherwise the photo is decoded.
TEST(ThumbnailCacheOthers, TakenOnlyWhereValidForTheFile) {
  QTemporaryDir dir, cacheDir;
  auto jpeg = [&](const QString& name, int w, int h, int orientation) {
    QImage blue(w, h, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    const QString path = dir.filePath(name);
    EXPECT_TRUE(testing::WriteJpeg(path, blue, orientation));
    return path;
  };
  const QString photo = jpeg("photo.jpg", 300, 200, 1);
  const QString turned = jpeg("turned.jpg", 300, 200, 6);
  const QString small = jpeg("small.jpg", 100, 60, 1);
  const QString pages = testing::WriteFile(dir, "pages.tif", testing::MultiPageTiff({300, 300}));
  enum Size { kNoSize, kRightSize, kWrongSize };
  const struct {
    const char* what;
    QString file, folder;
    QSize png;
    bool rightUri;
    int mtimeOff;
    Size bytes;
    bool dims;
    bool taken;
  } cases[] = {
      {"large, every key", photo, "large", {256, 171}, true, 0, kRightSize, true, true},
      {"large, only the required keys", photo, "large", {256, 171}, true, 0, kNoSize, false, true},
      {"normal, smaller than the cell", photo, "normal", {128, 85}, true, 0, kRightSize, true, false},
      {"normal, the whole picture", small, "normal", {100, 60}, true, 0, kRightSize, true, true},
      {"stale modification time", photo, "large", {256, 171}, true, -5, kRightSize, true, false},
      {"another file's URI", photo, "large", {256, 171}, false, 0, kRightSize, true, false},
      {"another file size", photo, "large", {256, 171}, true, 0, kWrongSize, true, false},
      {"larger than its folder allows", photo, "large", {400, 20}, true, 0, kRightSize, true, false},
      {"a photo to be turned upright", turned, "large", {256, 171}, true, 0, kRightSize, true, false},
      {"a file of two pages", pages, "large", {256, 9}, true, 0, kRightSize, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(cacheDir.path()).removeRecursively();
    const TThumbnailCache cache({true, false, cacheDir.path()});
    const std::string file = c.file.toStdString();
    const QString at = cache.PathOf(file, c.folder);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(at).path()));
    QImage red(c.png, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QFileInfo info(c.file);
    red.setText("Thumb::URI", c.rightUri ? TThumbnailCache::UriOf(file) : "file:///elsewhere.jpg");
    red.setText("Thumb::MTime", QString::number(info.lastModified().toSecsSinceEpoch() + c.mtimeOff));
    if (c.bytes != kNoSize)
      red.setText("Thumb::Size", QString::number(info.size() + (c.bytes == kWrongSize)));
    if (c.dims) {
      const QImage original(c.file);
      red.setText("Thumb::Image::Width", QString::number(original.width()));
      red.setText("Thumb::Image::Height", QString::number(original.height()));
    }
    red.setText("Software", "another viewer");
    ASSERT_TRUE(red.save(at, "png"));

    TZidorErMView strip;
    strip.SetWorkerThreads(0);
    strip.SetThumbnailCache(cache.Options());
    strip.AppendImage(c.file);
    ASSERT_FALSE(strip.MIO().Aborting);
    const QImage shown = strip.model()->index(0, 0).data(Qt::DecorationRole).value<QImage>();
    ASSERT_FALSE(shown.isNull());
    const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    EXPECT_EQ(centre.red() > 200 && centre.blue() < 50, c.taken) << centre.name().toStdString();
    const TIOParams& p = *strip.MIO().Params(0);
    const QSize size = c.file == turned  ? QSize(200, 300)
                       : c.file == pages ? QSize(300, 10)
                                         : QImage(c.file).size();
    EXPECT_EQ(QSize(p.Width, p.Height), size);
    EXPECT_EQ(p.BitsPerSample * p.SamplesPerPixel, 24);
  }
}

}  // namespace
}  // namespace lightbox
