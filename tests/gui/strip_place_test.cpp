// The rows the user is looking at stay in view when rows are inserted or taken out above them.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {
namespace {

// The file at the top of the strip's view and where its row starts ("first7.bmp at -40").
QString TopOf(TZidorErMView& strip) {
  // A layout still to come is made first: indexAt reads the scroll offset before making it.
  strip.visualRect(strip.model()->index(0, 0));
  const QModelIndex top = strip.indexAt(QPoint(2, 2));
  if (!top.isValid()) return QString();
  return QFileInfo(strip.ImageFile(top.row())).fileName() +
         QString(" at %1").arg(strip.visualRect(top).top());
}

// A second drop, during which the user scrolls back into the first one's rows: the drop's rows keep
// arriving above them, and what the user looks at stays where it is.
TEST(StripPlace, RowsInsertedAboveDoNotMoveWhatTheUserLooksAt) {
  QTemporaryDir dir;
  testing::FakeDecoder decoder;
  TForm1 form;
  form.SetMessageSink([](const QString&, const QString&) {});
  TZidorErMView& strip = *form.ZidorErMView1;
  strip.SetLoader(decoder.Loader());
  form.CountFrames = [&](const QString& name) { return decoder.Frames(name); };
  strip.SetWorkerThreads(2);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto files = [&](const QString& stem, int n) {
    QStringList names;
    for (int i = 0; i < n; ++i) {
      names << testing::WriteFile(dir, stem + QString::number(i) + ".bmp", "image");
      decoder.Add(names.back(), {40, 30});
    }
    return names;
  };
  form.OpenFiles(files("first", 30));
  ASSERT_EQ(strip.ImageCount(), 30);
  decoder.Delay = std::chrono::milliseconds(8);
  QString seen;
  QStringList problems;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!form.Loading()) return;
    if (seen.isEmpty() && strip.ImageCount() >= 33) {
      // Three rows in, the user scrolls down into the first drop's rows.
      const QPoint at(20, 20);
      QWheelEvent wheel(at, strip.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -2400), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(strip.viewport(), &wheel);
      QCoreApplication::processEvents();
      seen = TopOf(strip);
      if (!seen.contains("first")) problems << "scrolled to " + seen;
      return;
    }
    if (!seen.isEmpty() && TopOf(strip) != seen) problems << "moved to " + TopOf(strip);
  });
  probe.start(15);
  form.OpenFiles(files("second", 20));
  probe.stop();
  QCoreApplication::processEvents();
  ASSERT_EQ(strip.ImageCount(), 50);
  ASSERT_FALSE(seen.isEmpty()) << "the user never got to scroll";
  problems.removeDuplicates();
  EXPECT_TRUE(problems.isEmpty()) << problems.join(", ").toStdString();
  EXPECT_EQ(TopOf(strip).toStdString(), seen.toStdString());
  EXPECT_EQ(strip.ImageFile(0), dir.filePath("second0.bmp"));  // the drop's rows went above

  // Rows taken out above (a file moved to the trash) do not move it either.
  strip.TakeFileRows(strip.ImageFile(0));
  QCoreApplication::processEvents();
  EXPECT_EQ(TopOf(strip).toStdString(), seen.toStdString());
}

}  // namespace
}  // namespace lightbox
