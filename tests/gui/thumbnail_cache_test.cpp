// The shared thumbnail cache's keys: the URI of a file is escaped as the desktop's other programs escape it,
// so that its MD5 names the same cache file they read and write.
#include "widgets/thumbnail_cache.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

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

}  // namespace
}  // namespace lightbox
