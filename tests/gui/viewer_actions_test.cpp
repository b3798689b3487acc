// The viewer's everyday actions from the keyboard and the context menu: animation playback and full screen.
#include <gtest/gtest.h>

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <atomic>

#include "app/form1.h"
#include "app/info_panel.h"
#include "gui_support.h"
#include "widgets/error_display.h"
#include "widgets/frame_player.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

using testing::FakeImage;

class ViewerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    form.SetMessageSink([this](const QString& c, const QString& t) { messages << c + ": " + t; });
    oldSink = SetApplicationErrorSink([this](const QString& m) { errors << m; });
    form.ZidorErMView1->SetLoader(decoder.Loader());
    form.CountFrames = [this](const QString& name) { return decoder.Frames(name); };
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }
  void TearDown() override {
    SetApplicationErrorSink(oldSink);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
  }
  QString Fake(const QString& name, FakeImage im = {}) {
    const QString path = testing::WriteFile(dir, name, "image");
    decoder.Add(path, im);
    return path;
  }
  QAction* MenuAction(const QString& text) {
    for (QAction* a : form.ZidorErView1->actions())
      if (a->text() == text) return a;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
  }
  // The fake decoder fills frame i with grey 40 * i.
  int ViewerGrey() { return qGray(form.ZidorErView1->DisplayedImage().pixel(0, 0)); }
  TZidorErMView& strip() { return *form.ZidorErMView1; }

  QTemporaryDir dir;
  testing::FakeDecoder decoder;  // outlives the window, whose workers call it
  TForm1 form;
  QStringList messages, errors;
  TErrorSink oldSink;
};

TEST(PlaybackDelay, TheFilesDelayWithTheBrowsersFloorForPictures) {
  struct Case {
    int file;
    bool video;
    int shown;
  } const cases[] = {{0, false, 100}, {10, false, 100}, {20, false, 20}, {70, false, 70},
                     {0, true, 40},   {5, true, 10},    {33, true, 33},  {-5, false, 100}};
  for (const Case& c : cases)
    EXPECT_EQ(PlaybackDelayMs(c.file, c.video), c.shown) << c.file << " " << c.video;
}

// P plays the frames in the viewer in a loop, decoding them on the workers; the strip keeps its selection
// and the status bar counts the frame on screen; P again pauses on the frame shown.
TEST_F(ViewerActions, PlaybackLoopsThroughTheFramesWithoutDecodingOnTheGuiThread) {
  form.OpenFiles({Fake("anim.gif", {.Width = 40, .Height = 30, .Frames = 4, .DelayMs = 20})});
  ASSERT_EQ(strip().ImageCount(), 4);
  ASSERT_EQ(strip().SelectedImage(), 0);
  std::atomic<int> onGui{0};
  QThread* gui = QThread::currentThread();
  strip().OnDecodeStart = [&](const std::string&) { onGui += QThread::currentThread() == gui; };
  QSignalSpy shown(form.Player1, &TFramePlayer::FrameShown);
  QAction* play = MenuAction("Play Animation");
  ASSERT_TRUE(play && play->isCheckable());

  QTest::keyClick(&form, Qt::Key_P);
  ASSERT_TRUE(form.Playing());
  EXPECT_TRUE(play->isChecked());
  QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 5, 5000);
  const QList<int> expected = {1, 2, 3, 0, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shown[i][0].toInt(), expected[i]) << i;
  EXPECT_EQ(onGui.load(), 0);
  EXPECT_EQ(strip().SelectedImage(), 0);

  QTest::keyClick(&form, Qt::Key_P);
  EXPECT_FALSE(form.Playing());
  EXPECT_FALSE(play->isChecked());
  const int at = shown.last()[0].toInt();
  EXPECT_EQ(strip().SelectedImage(), at);
  EXPECT_EQ(form.PanelText(3), QString("Frame: %1").arg(at + 1));
  EXPECT_EQ(ViewerGrey(), 40 * at);

  // The view's turn and zoom stay from frame to frame; the menu item plays as the key does.
  QTest::keyClick(&form, Qt::Key_R);
  QTest::keyClick(&form, Qt::Key_1);
  play->trigger();
  ASSERT_TRUE(form.Playing());
  const int before = int(shown.size());
  QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= before + 2, 5000);
  EXPECT_EQ(form.ZidorErView1->ViewTurns(), 1);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(30, 40));
  EXPECT_DOUBLE_EQ(form.ZidorErView1->Zoom(), 1.0);
  EXPECT_EQ(ViewerGrey(), 40 * shown.last()[0].toInt());
}

// An animation dropped with other files has one entry; it plays inside that entry, its frames decoded
// through the file's own component on the workers, and the status bar counts the file's frames.
TEST_F(ViewerActions, AnAnimationAmongOtherFilesPlaysInsideItsEntry) {
  const QString anim = Fake("anim.gif", {.Frames = 3, .DelayMs = 20});
  form.OpenFiles({anim, Fake("pages.tif", {.Frames = 3}), Fake("b.bmp")});
  ASSERT_EQ(strip().ImageCount(), 3);
  ASSERT_EQ(strip().SelectedImage(), 0);
  std::atomic<int> onGui{0};
  QThread* gui = QThread::currentThread();
  strip().OnDecodeStart = [&](const std::string&) { onGui += QThread::currentThread() == gui; };
  QSignalSpy shown(form.Player1, &TFramePlayer::FrameShown);
  QStringList panels;
  QObject::connect(form.Player1, &TFramePlayer::FrameShown, [&] { panels << form.PanelText(3); });
  QTest::keyClick(&form, Qt::Key_P);
  ASSERT_TRUE(form.Playing());
  QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 4, 5000);
  const int frames[] = {1, 2, 0, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shown[i][0].toInt(), 0);  // the entry
    EXPECT_EQ(shown[i][1].toInt(), frames[i]);
    EXPECT_EQ(panels[i], QString("Frame: %1").arg(frames[i] + 1));
  }
  EXPECT_GE(decoder.Decodes(anim.toStdString(), 2), 1);
  EXPECT_EQ(onGui.load(), 0);
  QTest::keyClick(&form, Qt::Key_P);
  EXPECT_FALSE(form.Playing());
  EXPECT_EQ(strip().SelectedImage(), 0);
  EXPECT_EQ(form.PanelText(3), "Image: 1");
  EXPECT_EQ(ViewerGrey(), 40 * shown.last()[1].toInt());
  // Pages in one entry are no animation.
  form.SelectAt(1);
  QTest::keyClick(&form, Qt::Key_P);
  EXPECT_FALSE(form.Playing());
}

// Anything that changes what is shown ends playback: a pick in the strip, the arrows (from the frame on
// screen), a drop, Clear, closing. Files that do not animate do not play.
TEST_F(ViewerActions, PlaybackEndsWhenTheUserMovesOnAndOnlyAnimationsPlay) {
  const QString anim = Fake("anim.gif", {.Frames = 5, .DelayMs = 0});
  form.OpenFiles({anim});
  QSignalSpy shown(form.Player1, &TFramePlayer::FrameShown);
  form.TogglePlayback();
  QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 1, 5000);
  QTest::keyClick(&form, Qt::Key_Right);
  EXPECT_FALSE(form.Playing());
  EXPECT_EQ(strip().SelectedImage(), shown.last()[0].toInt() + 1);

  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  strip().UserSelect(4);
  EXPECT_FALSE(form.Playing());
  EXPECT_EQ(ViewerGrey(), 40 * 4);

  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  form.Clear1Click(form.Clear1);
  EXPECT_FALSE(form.Playing());
  const int count = int(shown.size());
  QTest::qWait(250);  // longer than two frames' delay
  EXPECT_EQ(shown.size(), count);

  // Pages without delays (a TIFF), single pictures and an empty strip do not play.
  form.OpenFiles({Fake("pages.tif", {.Frames = 3})});
  QTest::keyClick(&form, Qt::Key_P);
  EXPECT_FALSE(form.Playing());
  form.OpenFiles({Fake("one.bmp")});
  form.SelectAt(strip().ImageCount() - 1);
  QTest::keyClick(&form, Qt::Key_P);
  EXPECT_FALSE(form.Playing());

  form.OpenFiles({anim});
  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  form.OpenFiles({Fake("next.bmp")});
  EXPECT_FALSE(form.Playing());
  // Rows that go from the strip by other ways (a file moved to the trash) end it too.
  form.OpenFiles({anim});
  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  QSignalSpy toggled(&form, &TForm1::PlaybackToggled);
  strip().Clear();
  EXPECT_FALSE(form.Playing());
  ASSERT_EQ(toggled.size(), 1);
  EXPECT_FALSE(toggled[0][0].toBool());
  form.OpenFiles({anim});
  form.TogglePlayback();
  form.close();
  EXPECT_FALSE(form.Playing());
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// F11 (and the menu) leaves only the viewer on screen; Esc brings the strip, both bars, the information
// panel and the splitter back as they were, also when the window manager ends full screen.
TEST_F(ViewerActions, FullScreenHidesTheStripAndTheBarsAndBringsThemBack) {
  form.OpenFiles({Fake("a.bmp"), Fake("b.bmp")});
  form.Splitter1->setSizes({300, 400, 200});
  form.ToggleInfoPanel();
  QCoreApplication::processEvents();
  const int stripWidth = form.ZidorErMView1->width();
  QWidget* bars[] = {form.Panel1, form.StatusBar1, form.ZidorErMView1, form.InfoPanel1};
  QAction* full = MenuAction("Full Screen");
  ASSERT_TRUE(full);

  for (int round = 0; round < 3; ++round) {
    if (round == 1)
      full->trigger();
    else
      QTest::keyClick(&form, Qt::Key_F11);
    ASSERT_TRUE(form.isFullScreen()) << round;
    EXPECT_TRUE(full->isChecked());
    for (QWidget* w : bars) EXPECT_FALSE(w->isVisible()) << round;
    EXPECT_TRUE(form.ZidorErView1->isVisible());
    // Keys still work with the strip hidden.
    QTest::keyClick(&form, Qt::Key_Right);
    EXPECT_EQ(strip().SelectedImage(), 1);
    if (round == 0)
      QTest::keyClick(&form, Qt::Key_Escape);
    else if (round == 1)
      full->trigger();
    else
      form.setWindowState(form.windowState() & ~Qt::WindowFullScreen);  // as a window manager would
    ASSERT_FALSE(form.isFullScreen()) << round;
    EXPECT_FALSE(full->isChecked());
    QTRY_COMPARE(form.ZidorErMView1->width(), stripWidth);
    for (QWidget* w : bars) EXPECT_TRUE(w->isVisible()) << round;
  }
}

// Ctrl+Plus / Ctrl+Minus and the strip's menu change the thumbnails' size: rows and strip follow at once,
// thumbnails are made again off the GUI thread (shrunk from what is there, decoded again to grow), the ends
// stop, and the size comes back in the next session.
TEST_F(ViewerActions, ThumbnailSizesFromKeysAndMenuAreMadeAgainAndRemembered) {
  QStringList names;
  for (int i = 0; i < 3; ++i) names << Fake(QString("t%1.bmp").arg(i), {.Width = 400, .Height = 300});
  strip().SetPictureBudget(0);  // only the picture shown is held: the others need a decode to grow
  form.OpenFiles(names);
  form.SelectAt(1);
  strip().WaitForDecodes();
  auto thumb = [&](int i) { return strip().model()->index(i, 0).data(Qt::DecorationRole).value<QImage>(); };
  auto allThumbs = [&](QSize size) {
    for (int i = 0; i < 3; ++i)
      if (thumb(i).size() != size) return false;
    return true;
  };
  ASSERT_TRUE(allThumbs(QSize(200, 150)));
  std::atomic<int> onGui{0};
  QThread* gui = QThread::currentThread();
  strip().OnDecodeStart = [&](const std::string&) { onGui += QThread::currentThread() == gui; };
  const int stripWidth = strip().width();
  const int rowHeight = strip().visualRect(strip().model()->index(0, 0)).height();

  const int decodes = decoder.TotalDecodes();
  QTest::keyClick(&form, Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_EQ(form.ThumbnailSize(), 160);
  EXPECT_EQ(strip().ThumbSize(), QSize(160, 120));
  EXPECT_EQ(strip().visualRect(strip().model()->index(0, 0)).height(), rowHeight - 30);
  QTRY_COMPARE(strip().width(), stripWidth - 40);
  QTRY_VERIFY_WITH_TIMEOUT(allThumbs(QSize(160, 120)), 5000);
  EXPECT_EQ(decoder.TotalDecodes(), decodes);  // shrunk, not decoded

  QTest::keyClick(&form, Qt::Key_Plus, Qt::ControlModifier);
  QTest::keyClick(&form, Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_EQ(form.ThumbnailSize(), 256);
  QTRY_VERIFY_WITH_TIMEOUT(allThumbs(QSize(256, 192)), 5000);
  EXPECT_GE(decoder.TotalDecodes(), decodes + 2);  // the two not held were decoded again
  EXPECT_EQ(onGui.load(), 0);
  QTest::keyClick(&form, Qt::Key_Plus, Qt::ControlModifier);
  EXPECT_EQ(form.ThumbnailSize(), 256);
  for (int i = 0; i < 8; ++i) QTest::keyClick(&form, Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_EQ(form.ThumbnailSize(), 96);

  // The strip's context menu: larger and smaller, and each size by name (the one in use checked).
  QMenu* sizes = nullptr;
  QStringList items;
  for (QAction* a : strip().actions()) {
    items << a->text();
    if (a->menu() && a->text() == "Thumbnail Size") sizes = a->menu();
  }
  EXPECT_TRUE(items.contains("Larger Thumbnails") && items.contains("Smaller Thumbnails"))
      << items.join(", ").toStdString();
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->actions().size(), int(std::size(TForm1::kThumbSizes)));
  EXPECT_TRUE(sizes->actions()[0]->isChecked());  // 96 px
  sizes->actions()[1]->trigger();
  EXPECT_EQ(form.ThumbnailSize(), 128);
  EXPECT_TRUE(sizes->actions()[1]->isChecked());
  EXPECT_FALSE(sizes->actions()[0]->isChecked());
  QTRY_VERIFY_WITH_TIMEOUT(allThumbs(QSize(128, 96)), 5000);

  QSettings settings(dir.filePath("lightbox.conf"), QSettings::IniFormat);
  form.SaveSettings(settings);
  settings.sync();
  TForm1 next;
  next.RestoreSettings(settings);
  next.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&next));
  EXPECT_EQ(next.ThumbnailSize(), 128);
  EXPECT_EQ(next.ZidorErMView1->ThumbSize(), QSize(128, 96));
  EXPECT_EQ(next.Splitter1->sizes().value(0), form.Splitter1->sizes().value(0));
}

// Every action of the viewer's context menu is on a key, and --help lists that key.
TEST_F(ViewerActions, EveryMenuActionHasAKeyThatTheHelpLists) {
  const QString program = QStringLiteral(LB_BINARY_DIR "/lightbox");
  if (!QFileInfo::exists(program)) GTEST_SKIP() << "the browser is not built";
  QProcess p;
  p.start(program, {"--help"});
  ASSERT_TRUE(p.waitForFinished(20000));
  const QString help = p.readAllStandardOutput();
  ASSERT_FALSE(form.ZidorErView1->actions().isEmpty());
  for (QAction* a : form.ZidorErView1->actions()) {
    if (a->menu()) continue;  // a submenu (its items are named choices)
    const QString key = a->shortcut().toString(QKeySequence::PortableText);
    EXPECT_FALSE(key.isEmpty()) << a->text().toStdString();
    EXPECT_TRUE(
        help.contains(QRegularExpression("(^|[\\s/,])" + QRegularExpression::escape(key) + "[\\s/,]")))
        << key.toStdString() << " (" << a->text().toStdString() << ")";
  }
}

}  // namespace
}  // namespace lightbox
