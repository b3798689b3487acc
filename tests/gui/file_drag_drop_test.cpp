// The drop component: local files only, one call per drop, in the order given; handler errors displayed.
#include "widgets/file_drag_drop.h"

#include <gtest/gtest.h>

#include <QListView>
#include <QTest>

#include "gui_support.h"
#include "image/ie_types.h"
#include "widgets/error_display.h"

namespace lightbox {
namespace {

TEST(FileDragDrop, OneCallPerDropWithLocalNamesInOrder) {
  QListView list;
  TIEFileDragDrop drop(&list);
  std::vector<QStringList> calls;
  drop.SetDropControl(&list);
  drop.OnFileDrop = [&](QObject*, int, int, const QStringList& files, Qt::DropAction&) {
    calls.push_back(files);
  };
  drop.SetEnableDropping(true);
  EXPECT_TRUE(list.viewport()->acceptDrops());

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile("/tmp/b.png"), QUrl("https://example.org/x.png"),
                QUrl::fromLocalFile("/tmp/a b.tif")});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &ev);
  EXPECT_TRUE(ev.isAccepted());
  EXPECT_TRUE(calls.empty());  // not inside the drop itself
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], QStringList({"/tmp/b.png", "https://example.org/x.png", "/tmp/a b.tif"}))
      << "web addresses, as a browser drops them, are fetched by the load";

  // Nothing local and nothing fetched: refused, and no call.
  QMimeData remote;
  remote.setUrls({QUrl("smb://server/share/x.png"), QUrl("mailto:someone@example.org")});
  QDragEnterEvent enter2(QPoint(5, 5), Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &enter2);
  EXPECT_FALSE(enter2.isAccepted());
  QDropEvent ev2(QPointF(5, 5), Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &ev2);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(calls.size(), 1u);

  // Switched off: drops pass by.
  drop.SetEnableDropping(false);
  testing::DropFiles(list.viewport(), {"/tmp/c.bmp"});
  EXPECT_EQ(calls.size(), 1u);
}

TEST(FileDragDrop, ADropWhileOneIsHandledIsRefused) {
  QListView list;
  TIEFileDragDrop drop(&list);
  drop.SetDropControl(&list);
  drop.SetEnableDropping(true);
  int calls = 0;
  drop.OnFileDrop = [&](QObject*, int, int, const QStringList&, Qt::DropAction&) {
    ++calls;
    // As if a message box ran its own loop while a second drop came in.
    testing::DropFiles(list.viewport(), {"/tmp/second.bmp"});
  };
  testing::DropFiles(list.viewport(), {"/tmp/first.bmp"});
  EXPECT_EQ(calls, 1);
  testing::DropFiles(list.viewport(), {"/tmp/third.bmp"});  // accepted again afterwards
  EXPECT_EQ(calls, 2);
}

TEST(FileDragDrop, HandlerErrorsGoToTheErrorDisplay) {
  QListView list;
  TIEFileDragDrop drop(&list);
  drop.SetDropControl(&list);
  drop.SetEnableDropping(true);
  drop.OnFileDrop = [](QObject*, int, int, const QStringList&, Qt::DropAction&) {
    throw EIEException("Index out of bounds (-1)");
  };
  std::vector<QString> shown;
  TErrorSink old = SetApplicationErrorSink([&](const QString& m) { shown.push_back(m); });
  testing::DropFiles(list.viewport(), {"/tmp/a.bmp"});
  SetApplicationErrorSink(old);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Index out of bounds (-1)");
}

class Throwing : public QObject {
 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw EIEException("raised in a handler");
    return QObject::event(e);
  }
};

TEST(ErrorDisplay, ErrorsEscapingAnyHandlerAreShownCentrally) {
  std::vector<QString> shown;
  TErrorSink old = SetApplicationErrorSink([&](const QString& m) { shown.push_back(m); });
  Throwing target;
  QEvent user(QEvent::User);
  QCoreApplication::sendEvent(&target, &user);
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::sendPostedEvents();
  SetApplicationErrorSink(old);
  EXPECT_EQ(shown, std::vector<QString>(2, "raised in a handler"));
}

}  // namespace
}  // namespace lightbox
