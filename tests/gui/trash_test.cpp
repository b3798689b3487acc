// Moving to the trash from the browser: the file goes to the freedesktop trash (files/ and its .trashinfo
// record) and its rows leave the strip; undo puts both back.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid() && home.isValid());
    oldHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    form.SetMessageSink([this](const QString& c, const QString& t) { messages << c + ": " + t; });
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }
  void TearDown() override {
    if (oldHome.isEmpty())
      qunsetenv("XDG_DATA_HOME");
    else
      qputenv("XDG_DATA_HOME", oldHome);
  }
  QString Png(const QString& name, QColor colour) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, "png"));
    return path;
  }
  QString Trashed(const QString& name) const { return home.filePath("Trash/files/" + name); }
  QString Record(const QString& name) const { return home.filePath("Trash/info/" + name + ".trashinfo"); }
  QStringList Rows() {
    QStringList rows;
    for (int i = 0; i < strip().ImageCount(); ++i) rows << QFileInfo(strip().ImageFile(i)).fileName();
    return rows;
  }
  TZidorErMView& strip() { return *form.ZidorErMView1; }
  void Trigger(QWidget* menuOwner, const QString& text) {
    for (QAction* a : menuOwner->actions())
      if (a->text() == text) return a->trigger();
    ADD_FAILURE() << "no menu item " << text.toStdString();
  }

  QTemporaryDir dir, home;
  QByteArray oldHome;
  TForm1 form;
  QStringList messages;
};

TEST_F(Trash, FilesAndTheirRowsGoAndComeBackInOrder) {
  const QString a = Png("a.png", Qt::red), b = Png("b.png", Qt::green), c = Png("c.png", Qt::blue);
  form.OpenFiles({a, b, c});
  ASSERT_EQ(Rows(), QStringList({"a.png", "b.png", "c.png"}));
  form.SelectAt(1);
  QTest::keyClick(&form, Qt::Key_Delete);
  EXPECT_FALSE(QFileInfo::exists(b));
  EXPECT_TRUE(QFileInfo::exists(Trashed("b.png")));
  QFile record(Record("b.png"));
  ASSERT_TRUE(record.open(QIODevice::ReadOnly));
  const QString info = QString::fromUtf8(record.readAll());
  EXPECT_TRUE(info.startsWith("[Trash Info]\n")) << info.toStdString();
  EXPECT_TRUE(info.contains("\nPath=" + QUrl::toPercentEncoding(b, "/") + "\n")) << info.toStdString();
  EXPECT_TRUE(info.contains("\nDeletionDate=")) << info.toStdString();
  EXPECT_EQ(Rows(), QStringList({"a.png", "c.png"}));
  EXPECT_EQ(strip().SelectedImage(), 1);  // the next one is shown
  EXPECT_EQ(form.PanelText(1), "c.png");
  EXPECT_EQ(form.TrashBarText(), "b.png was moved to the trash.");

  Trigger(&strip(), "Move to Trash");  // the strip's context menu
  EXPECT_EQ(Rows(), QStringList({"a.png"}));
  EXPECT_EQ(form.TrashBarText(), "c.png was moved to the trash.");
  QTest::keyClick(&form, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(QFileInfo::exists(c));
  EXPECT_EQ(Rows(), QStringList({"a.png", "c.png"}));
  EXPECT_EQ(form.TrashBarText(), "b.png was moved to the trash.");

  // The bar's button undoes the first one too: the file, its record and its row at its place, shown again.
  QPushButton* undo = form.TrashBar()->findChild<QPushButton*>();
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->text(), "Undo");
  undo->click();
  EXPECT_TRUE(QFileInfo::exists(b));
  EXPECT_FALSE(QFileInfo::exists(Trashed("b.png")));
  EXPECT_FALSE(QFileInfo::exists(Record("b.png")));
  EXPECT_EQ(Rows(), QStringList({"a.png", "b.png", "c.png"}));
  EXPECT_EQ(strip().SelectedImage(), 1);
  EXPECT_TRUE(form.TrashBarText().isEmpty());
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().pixelColor(5, 5), QColor(Qt::green));
  EXPECT_EQ(form.UndoCount(), 0);
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(Trash, AMultiFrameFileGoesWholeAndNothingIsOverwrittenOnTheWayBack) {
  const QString pages = testing::WriteFile(dir, "pages.tif", testing::MultiPageTiff({10, 20}));
  form.OpenFiles({pages});
  ASSERT_EQ(strip().ImageCount(), 2);
  for (QWidget* menu : {static_cast<QWidget*>(form.ZidorErView1), static_cast<QWidget*>(&strip())}) {
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_TRUE(items.contains("Move to Trash") && items.contains("Undo Move to Trash"));
  }
  QTest::keyClick(&form, Qt::Key_Delete);
  EXPECT_EQ(strip().ImageCount(), 0);
  EXPECT_TRUE(form.PanelText(1).isEmpty());

  // A new file has taken the name: it stays, and so does the trashed one, until the name is free again.
  testing::WriteFile(dir, "pages.tif", "someone else's");
  QTest::keyClick(&form, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(messages, QStringList({"Undo Move to Trash: pages.tif could not be put back from the trash: "
                                   "Another file named pages.tif is there now."}));
  EXPECT_EQ(QFileInfo(pages).size(), 14);
  EXPECT_TRUE(QFileInfo::exists(Trashed("pages.tif")));
  EXPECT_EQ(form.UndoCount(), 1);
  ASSERT_TRUE(QFile::remove(pages));
  Trigger(form.ZidorErView1, "Undo Move to Trash");
  EXPECT_EQ(strip().ImageCount(), 2);
  EXPECT_GT(QFileInfo(pages).size(), 100);

  // After Clear the file still comes back, into a strip that stays as it is.
  QTest::keyClick(&form, Qt::Key_Delete);
  form.Clear1Click(&form);
  QTest::keyClick(&form, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(QFileInfo::exists(pages));
  EXPECT_EQ(strip().ImageCount(), 0);

  // A name that is not UTF-8 (Qt's file classes cannot name it) is refused with the reason; the file stays.
  const std::string latin = dir.path().toStdString() + "/caf\xE9.tif";
  std::filesystem::copy_file(pages.toStdString(), latin);
  messages.clear();
  form.OpenFiles({StripNameText(latin)});
  ASSERT_EQ(strip().ImageCount(), 2);
  QTest::keyClick(&form, Qt::Key_Delete);
  EXPECT_EQ(messages, QStringList({"Move to Trash: " + StripNameText("caf\xE9.tif") +
                                   " could not be moved to the trash: its name is not UTF-8."}));
  EXPECT_TRUE(std::filesystem::exists(latin));
  EXPECT_EQ(strip().ImageCount(), 2);
}

}  // namespace
}  // namespace lightbox
