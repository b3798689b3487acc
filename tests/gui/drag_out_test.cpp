// Dragging a thumbnail out of the strip, or copying it as a file: text/uri-list naming the entry's file.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDrag>
#include <QMouseEvent>
#include <QTest>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {
namespace {

QStringList UrlsOf(const QMimeData* data) {
  QStringList out;
  if (data)
    for (const QUrl& u : data->urls()) out << QString::fromLatin1(u.toEncoded());
  return out;
}

// A drag started with the mouse on a thumbnail, as a user makes it: press, then move with the button held.
TEST(DragOut, AThumbnailDraggedWithTheMouseCarriesItsFile) {
  QTemporaryDir dir;
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  const QString photo = dir.filePath("a photo#1.png");
  ASSERT_TRUE(image.save(photo, "png"));
  TZidorErMView strip;
  strip.SetWorkerThreads(0);
  strip.resize(241, 500);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.AppendImage(photo);
  QStringList carried, gnome;
  bool pictured = false;
  strip.RunDrag = [&](QDrag& drag) {
    carried = UrlsOf(drag.mimeData());
    gnome = QString::fromUtf8(drag.mimeData()->data("x-special/gnome-copied-files")).split('\n');
    pictured = !drag.pixmap().isNull();
  };
  QWidget* view = strip.viewport();
  const QPoint at = strip.visualRect(strip.model()->index(0, 0)).center();
  QTest::mousePress(view, Qt::LeftButton, {}, at);
  for (const QPoint step : {QPoint(4, 4), QPoint(40, 40)}) {
    QMouseEvent move(QEvent::MouseMove, at + step, view->mapToGlobal(at + step), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view, &move);
  }
  QTest::mouseRelease(view, Qt::LeftButton, {}, at + QPoint(40, 40));
  const QString uri = "file://" + QUrl::toPercentEncoding(photo, "/");
  EXPECT_EQ(carried, QStringList({uri}));
  EXPECT_EQ(gnome, QStringList({"copy", uri}));
  EXPECT_TRUE(pictured);
}

// Each kind of entry gives a file a file manager can take: frames their file, names that are not UTF-8 their
// own bytes, archive members a copy of their bytes, web addresses themselves.
TEST(DragOut, EveryKindOfEntryGivesAFile) {
  QTemporaryDir dir;
  const QString zip = QStringLiteral(LB_SOURCE_DIR "/src/io/testdata/archive/pics.zip");
  const std::vector<std::string> members = StripArchiveMemberNames(zip.toStdString());
  const auto blue = std::find(members.begin(), members.end(), "sub/blue.bmp");
  ASSERT_NE(blue, members.end());
  const std::string latin = dir.path().toStdString() + "/caf\xE9.png";
  const QString tif = testing::WriteFile(dir, "pages.tif", testing::MultiPageTiff({4, 4}));
  const struct {
    QString name;
    QString uri;  // empty: a copy of sub/blue.bmp
  } cases[] = {
      {tif + "::1", "file://" + QUrl::toPercentEncoding(tif, "/")},
      {StripNameText(latin), "file://" + QUrl::toPercentEncoding(dir.path(), "/") + "/caf%E9.png"},
      {zip + "/sub/blue.bmp", ""},
      {zip + "::" + QString::number(blue - members.begin()), ""},
      {"https://example.org/a%20b.png", "https://example.org/a%20b.png"},
  };
  testing::FakeDecoder decoder;  // knows none of them: no decode, no download
  TZidorErMView strip;
  strip.SetLoader(decoder.Loader());
  strip.SetWorkerThreads(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    strip.AppendImage(c.name);
    const auto data = strip.DragData(strip.ImageCount() - 1);
    ASSERT_TRUE(data);
    const QStringList urls = UrlsOf(data.get());
    ASSERT_EQ(urls.size(), 1);
    if (!c.uri.isEmpty()) {
      EXPECT_EQ(urls[0], c.uri);
      continue;
    }
    const QString copy = QUrl(urls[0]).toLocalFile();
    EXPECT_EQ(QFileInfo(copy).fileName(), "blue.bmp");
    const QImage shown(copy);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::blue));
  }
}

// Ctrl+Shift+C puts the same on the clipboard.
TEST(DragOut, CopyFileFromTheKeyboard) {
  QTemporaryDir dir;
  QImage image(20, 10, QImage::Format_RGB32);
  image.fill(Qt::red);
  const QString photo = dir.filePath("red.png");
  ASSERT_TRUE(image.save(photo, "png"));
  TForm1 form;
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.OpenFiles({photo});
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(UrlsOf(QGuiApplication::clipboard()->mimeData()), QStringList({"file://" + photo}));
}

}  // namespace
}  // namespace lightbox
