// The window's drop workflow, driven by real drop events on the strip.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <vector>

#include "app/form1.h"
#include "gui_support.h"
#include "widgets/error_display.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

using testing::DropFiles;
using testing::FakeImage;

struct Message {
  QString Caption, Text;
};

class DropWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    form.SetMessageSink([this](const QString& c, const QString& t) { messages.push_back({c, t}); });
    oldSink = SetApplicationErrorSink([this](const QString& m) { errors.push_back(m); });
    form.ZidorErMView1->SetLoader(decoder.Loader());
    form.CountFrames = [this](const QString& name) { return decoder.Frames(name); };
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  }
  void TearDown() override {
    SetApplicationErrorSink(oldSink);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass was left on";
  }

  QString Image(const QString& name, FakeImage im = {}) {
    const QString path = testing::WriteFile(dir, name, "image");
    decoder.Add(path, im);
    return path;
  }
  void Drop(const QStringList& paths) { DropFiles(strip()->viewport(), paths); }
  TZidorErMView* strip() { return form.ZidorErMView1; }
  QStringList Panels() {
    QStringList p;
    for (int i = 0; i < TForm1::kPanelCount; ++i) p << form.PanelText(i);
    return p;
  }

  QTemporaryDir dir;
  testing::FakeDecoder decoder;  // outlives the window, whose workers call it
  TForm1 form;
  std::vector<Message> messages;
  std::vector<QString> errors;
  TErrorSink oldSink;
};

TEST_F(DropWorkflow, WindowLayout) {
  EXPECT_EQ(form.windowTitle(), "Drag and Drop From Shell To TZidorErMView Using TIEFileDragDrop");
  EXPECT_EQ(form.size(), QSize(772, 544));
  EXPECT_EQ(form.Panel1->height(), 32);
  EXPECT_EQ(form.Clear1->geometry(), QRect(8, 3, 75, 25));
  EXPECT_EQ(form.Clear1->text(), "Clear");
  EXPECT_EQ(form.Clear1->toolTip(), "Clear images");
  EXPECT_EQ(strip()->width(), 241);
  EXPECT_EQ(strip()->geometry().left(), 0);
  // A splitter handle lies between strip and viewer.
  EXPECT_EQ(form.ZidorErView1->geometry().left(), 241 + form.Splitter1->handleWidth());
  EXPECT_EQ(form.ZidorErView1->geometry().right(), 771);
  EXPECT_EQ(form.StatusBar1->height(), 19);
  EXPECT_EQ(form.StatusBar1->geometry().bottom(), 543);
  EXPECT_EQ(strip()->ThumbSize(), QSize(200, 150));
  EXPECT_EQ(strip()->GridWidth(), 1);
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_TRUE(form.ZidorErView1->DisplayedImage().isNull());  // blanked at start
  EXPECT_EQ(form.focusWidget(), strip());
}

TEST_F(DropWorkflow, SingleImageOntoFiveAppendsASixth) {
  QStringList five;
  for (int i = 0; i < 5; ++i) five << Image(QString("old%1.bmp").arg(i));
  Drop(five);
  ASSERT_EQ(strip()->ImageCount(), 5);
  const QString name = Image("new.bmp", {64, 48, 8, 3});
  Drop({name});
  ASSERT_EQ(strip()->ImageCount(), 6);
  EXPECT_EQ(strip()->SelectedImage(), 5);
  EXPECT_EQ(strip()->ImageBottomText(5), "new.bmp");
  EXPECT_EQ(strip()->ImageInfoText(5), "64 x 48");
  EXPECT_EQ(Panels(), QStringList({dir.path(), "new.bmp", "Images: 1", "Image: 6", "64 x 48", "RGB24-Bit"}));
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(64, 48));
  EXPECT_EQ(decoder.Decodes(name.toStdString(), 0), 1);  // decoded once, on a worker
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(DropWorkflow, MultiFrameFileReplacesTheStripWithCaptionedFrames) {
  Drop({Image("a.bmp"), Image("b.bmp")});
  const QString doc = Image("scan.tif", {50, 70, 1, 1, 4});
  Drop({doc});
  ASSERT_EQ(strip()->ImageCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(strip()->ImageBottomText(i), "scan.tif");
    EXPECT_EQ(strip()->ImageInfoText(i), QString("Frame: %1").arg(i + 1));
    EXPECT_EQ(strip()->ImageFileName(i), doc + QString("::%1").arg(i));
  }
  EXPECT_EQ(strip()->SelectedImage(), 0);
  EXPECT_EQ(Panels(), QStringList({dir.path(), "scan.tif", "Frames: 4", "Frame: 1", "50 x 70", "RGB1-Bit"}));
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(50, 70));
  EXPECT_EQ(decoder.Decodes(doc.toStdString(), 0), 1);  // the first frame once, for panels and viewer
  EXPECT_TRUE(messages.empty());
}

TEST_F(DropWorkflow, SeveralFilesGoInFrontInDropOrder) {
  Drop({Image("old1.bmp"), Image("old2.bmp")});
  const QString x = Image("x.bmp", {10, 20}), y = Image("y.bmp"), z = Image("z.bmp");
  Drop({x, y, z});
  ASSERT_EQ(strip()->ImageCount(), 5);
  const QStringList want = {"x.bmp", "y.bmp", "z.bmp", "old1.bmp", "old2.bmp"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(strip()->ImageBottomText(i), want[i]);
  EXPECT_EQ(strip()->SelectedImage(), 0);
  EXPECT_EQ(Panels(), QStringList({dir.path(), "x.bmp", "Images: 5", "Image: 1", "10 x 20", "RGB24-Bit"}));
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(10, 20));
}

TEST_F(DropWorkflow, FolderAloneAddsNothingAndShowsNothing) {
  // On an empty strip this once raised an index error for the missing selection.
  Drop({dir.path()});
  EXPECT_EQ(strip()->ImageCount(), 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(errors.empty());
  // On a filled strip the viewer is refreshed with the selection and nothing else changes.
  Drop({Image("a.bmp", {33, 22})});
  const QStringList before = Panels();
  Drop({dir.path() + "/"});
  EXPECT_EQ(strip()->ImageCount(), 1);
  EXPECT_EQ(Panels(), before);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(33, 22));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(DropWorkflow, TextFileAloneIsNotSupportedAndChangesNothing) {
  Drop({Image("a.bmp", {33, 22})});
  const QStringList before = Panels();
  // The real counter, this window's own (a counter taken from another window would outlive it).
  form.CountFrames = [this](const QString& name) {
    return form.ZidorErMView1->CountFileFrames(StripNameBytes(name));
  };
  Drop({testing::WriteFile(dir, "notes.txt", "just some words\n")});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Caption, "No Supported Image Types");
  EXPECT_EQ(messages[0].Text, "The dropped file does not contain a supported image type.");
  EXPECT_EQ(strip()->ImageCount(), 1);
  EXPECT_EQ(Panels(), before);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(33, 22));
}

TEST_F(DropWorkflow, BitDepthLabels) {
  struct Case {
    int bits, samples;
    const char* label;
  };
  const Case cases[] = {{8, 4, "RGBA32-Bit"}, {16, 3, "RGB48-Bit"}, {1, 1, "RGB1-Bit"}, {8, 1, "RGB8-Bit"}};
  int n = 0;
  for (const Case& c : cases) {
    Drop({Image(QString("depth%1.bmp").arg(n++), {8, 8, c.bits, c.samples})});
    EXPECT_EQ(form.PanelText(5), c.label);
  }
}

TEST_F(DropWorkflow, ClickingAThumbnailShowsItAndNamesItImageOrFrame) {
  Drop({Image("a.bmp", {11, 11}), Image("b.bmp", {22, 22}), Image("c.bmp", {33, 33})});
  const QString panel2 = form.PanelText(2);
  auto click = [&](int row) {
    const QModelIndex mi = strip()->model()->index(row, 0);
    strip()->scrollTo(mi);
    QTest::mouseClick(strip()->viewport(), Qt::LeftButton, {}, strip()->visualRect(mi).center());
  };
  click(2);
  EXPECT_EQ(form.PanelText(3), "Image: 3");
  EXPECT_EQ(form.PanelText(1), "c.bmp");
  EXPECT_EQ(form.PanelText(4), "33 x 33");
  EXPECT_EQ(form.PanelText(2), panel2);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(33, 33));

  Drop({Image("movie.gif", {40, 30, 8, 3, 5})});
  click(3);
  EXPECT_EQ(form.PanelText(3), "Frame: 4");
  EXPECT_EQ(form.PanelText(1), "movie.gif");
  EXPECT_EQ(form.PanelText(2), "Frames: 5");
  EXPECT_TRUE(errors.empty());
}

TEST_F(DropWorkflow, ClearEmptiesStripAndPanelsButKeepsTheViewer) {
  Drop({Image("a.bmp", {30, 40})});
  QTest::mouseClick(form.Clear1, Qt::LeftButton);
  EXPECT_EQ(strip()->ImageCount(), 0);
  EXPECT_EQ(strip()->SelectedImage(), -1);
  EXPECT_EQ(Panels(), QStringList(6, QString()));
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(30, 40));
}

TEST_F(DropWorkflow, AFileThatFailsToOpenStopsTheDrop) {
  Drop({Image("broken.bmp", {.Fails = true})});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Caption, "Error Opening Image");
  // The box keeps its first sentence and names the file and why it failed.
  EXPECT_EQ(messages[0].Text,
            "There was an error opening the dropped image.  ZidorEr can not open the image.\n\n"
            "broken.bmp: The image data is damaged.");
  ASSERT_EQ(strip()->ImageCount(), 1);  // the entry stays, as the file's icon
  EXPECT_EQ(strip()->ImageBottomText(0), "broken.bmp");
  EXPECT_EQ(strip()->ImageSourceType(0), iestFileIcon);
  EXPECT_FALSE(strip()->model()->index(0, 0).data(Qt::ToolTipRole).toString().isEmpty());
  EXPECT_EQ(Panels(), QStringList(6, QString()));

  // Several names: the ones before the failure stay in front, nothing after it is added.
  messages.clear();
  Drop({Image("good.bmp", {70, 80}), Image("bad.bmp", {.Fails = true}), Image("never.bmp"),
        Image("never2.bmp")});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Caption, "Error Opening Image");
  // Nothing the user dropped goes unmentioned.
  EXPECT_TRUE(
      messages[0].Text.endsWith("bad.bmp: The image data is damaged.\n"
                                "2 dropped files after it were not added."))
      << messages[0].Text.toStdString();
  ASSERT_EQ(strip()->ImageCount(), 3);
  EXPECT_EQ(strip()->ImageFileName(0), dir.filePath("good.bmp"));
  EXPECT_EQ(strip()->ImageBottomText(1), "bad.bmp");
  EXPECT_EQ(strip()->ImageSourceType(1), iestFileIcon);
  // The size shown is never another file's.
  EXPECT_EQ(form.PanelText(4), "");
  EXPECT_EQ(form.PanelText(5), "");
  QTest::mouseClick(strip()->viewport(), Qt::LeftButton, {},
                    strip()->visualRect(strip()->model()->index(1, 0)).center());
  EXPECT_EQ(form.PanelText(3), "Image: 2");
  EXPECT_EQ(form.PanelText(4), "");
}

TEST_F(DropWorkflow, ErrorsFromTheHandlerReachTheErrorDisplay) {
  form.CountFrames = [](const QString&) -> int { throw EIEException("cannot open the file"); };
  Drop({Image("locked.tif")});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "cannot open the file");
  EXPECT_TRUE(messages.empty());
}

TEST_F(DropWorkflow, CommandLineFilesOpenAsIfDropped) {
  Image("one.bmp", {5, 6});
  const QString old = QDir::currentPath();
  QDir::setCurrent(dir.path());
  form.OpenFiles({"one.bmp"});
  QDir::setCurrent(old);
  ASSERT_EQ(strip()->ImageCount(), 1);
  EXPECT_EQ(form.PanelText(0), dir.path());
  EXPECT_EQ(form.PanelText(4), "5 x 6");
}

}  // namespace
}  // namespace lightbox
