// The browser at scale and as desktop users expect: bounded memory, a window that stays alive during long
// drops, upright photos, keys, folders, the command line and the desktop files.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include "app/form1.h"
#include "gui_support.h"
#include "io/zizirarize.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"
#include "platform/fetch_test_server.h"
#include "widgets/error_display.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

using testing::FakeImage;

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    form.SetMessageSink([this](const QString& c, const QString& t) { messages << c + ": " + t; });
    oldSink = SetApplicationErrorSink([this](const QString& m) { errors << m; });
  }
  void TearDown() override { SetApplicationErrorSink(oldSink); }
  void Show() {
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }
  void UseFakes() {
    form.ZidorErMView1->SetLoader(decoder.Loader());
    form.CountFrames = [this](const QString& name) { return decoder.Frames(name); };
  }
  QString Fake(const QString& name, FakeImage im = {}) {
    const QString path = testing::WriteFile(dir, name, "image");
    decoder.Add(path, im);
    return path;
  }
  // A photo-like JPEG (smooth gradients with detail), w x h.
  QString Photo(const QString& name, int w, int h, int orientation = 1) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < w; ++x) row[x] = qRgb(x * 255 / w, y * 255 / h, ((x ^ y) & 31) * 8);
    }
    const QString path = dir.filePath(name);
    EXPECT_TRUE(testing::WriteJpeg(path, img, orientation, 80));
    return path;
  }
  TZidorErMView& strip() { return *form.ZidorErMView1; }

  QTemporaryDir dir;
  testing::FakeDecoder decoder;  // outlives the window, whose workers call it
  TForm1 form;
  QStringList messages, errors;
  TErrorSink oldSink;
};

// ---- Memory
// ------------------------------------------------------------------------------------------------

TEST_F(Browser, WholePicturesStayWithinTheBudgetAndComeBackOnDemand) {
  UseFakes();
  Show();
  constexpr int kCount = 40;
  constexpr int64_t kPicture = int64_t(1000) * 1000 * 3;  // 3 MB each, 120 MB in all
  strip().SetPictureBudget(5 * kPicture);
  QStringList names;
  for (int i = 0; i < kCount; ++i)
    names << Fake(QString("big%1.bmp").arg(i, 2, 10, QChar('0')), {1000, 1000});
  const int64_t rssBefore = testing::ProcessMemory("VmRSS:");
  form.OpenFiles(names);
  ASSERT_EQ(strip().ImageCount(), kCount);
  EXPECT_LE(strip().PictureBytesHeld(), 5 * kPicture);
  EXPECT_LE(strip().PicturesHeld(), 5);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(strip().ImageHasPicture(i)) << i;  // every thumbnail kept
  const int64_t grown = testing::ProcessMemory("VmRSS:") - rssBefore;
  if (testing::kResidentMemoryMeaningful) {
    EXPECT_LT(grown, 60 * kPicture / 3) << "resident memory grew by " << grown / 1e6 << " MB";
  }

  // A dropped picture is decoded again when it is shown, with the same result.
  const int before = strip().FullDecodes();
  TIEBitmap shown;
  strip().CopyToIEBitmap(kCount / 2, shown, false);
  EXPECT_EQ(shown.Width(), 1000);
  EXPECT_EQ(strip().FullDecodes(), before + 1);
  strip().CopyToIEBitmap(kCount / 2, shown, false);  // now held: no decode
  EXPECT_EQ(strip().FullDecodes(), before + 1);
  form.Clear1Click(nullptr);
  EXPECT_EQ(strip().PictureBytesHeld(), 0);
}

TEST_F(Browser, JpegThumbnailsAreDecodedSmallAndDescribeTheWholeImage) {
  Show();
  QStringList names;
  for (int i = 0; i < 12; ++i) names << Photo(QString("p%1.jpg").arg(i), 2400, 1800);
  const int64_t rssBefore = testing::ProcessMemory("VmRSS:");
  form.OpenFiles(names);
  ASSERT_EQ(strip().ImageCount(), 12);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(strip().ImageInfoText(i), "2400 x 1800");
    EXPECT_TRUE(strip().ImageHasPicture(i));
  }
  // Only the picture shown was decoded in full.
  EXPECT_EQ(strip().FullDecodes(), 1);
  EXPECT_EQ(strip().PicturesHeld(), 1);
  EXPECT_EQ(form.PanelText(4), "2400 x 1800");
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(2400, 1800));
  // Twelve whole pictures would be 155 MB.
  if (testing::kResidentMemoryMeaningful) {
    EXPECT_LT(testing::ProcessMemory("VmRSS:") - rssBefore, int64_t(100) << 20);
  }
}

// ---- A live window
// -----------------------------------------------------------------------------------------

TEST_F(Browser, ALongDropShowsItsProgressAndEndsWhenTheWindowCloses) {
  UseFakes();
  decoder.Delay = std::chrono::milliseconds(20);
  strip().SetWorkerThreads(2);
  Show();
  QStringList names;
  for (int i = 0; i < 400; ++i) names << Fake(QString("slow%1.bmp").arg(i));  // 4 s at two at a time
  QStringList seen;
  QElapsedTimer sinceClose;
  QElapsedTimer total;
  auto closeOnce = [&] {
    if (sinceClose.isValid()) return;
    sinceClose.start();
    form.close();
  };
  // The window closes once the count has been seen to move (or at 1.2 s at the latest), so a slow,
  // instrumented or busy machine still sees the progress before the close.
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    seen << form.LoadingText();
    QStringList shown = seen;
    shown.removeAll(QString());
    shown.removeDuplicates();
    if (shown.size() >= 2 && total.elapsed() >= 300) closeOnce();
  });
  probe.start(30);
  QTimer::singleShot(1200, &form, closeOnce);
  total.start();
  form.OpenFiles(names);
  const qint64 afterClose = sinceClose.elapsed();
  probe.stop();
  EXPECT_LT(total.elapsed(), 2000);
  EXPECT_LT(afterClose, 500) << "the load went on after the window closed";
  EXPECT_FALSE(form.isVisible());
  EXPECT_LT(strip().ImageCount(), 400);
  EXPECT_FALSE(form.Loading());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The count moved while the drop loaded (the event loop ran).
  seen.removeAll(QString());
  seen.removeDuplicates();
  ASSERT_GE(seen.size(), 2) << seen.join(", ").toStdString();
  EXPECT_TRUE(seen.first().startsWith("Loading ")) << seen.first().toStdString();
  EXPECT_TRUE(seen.first().endsWith(" of 400"));
  EXPECT_TRUE(form.LoadingText().isEmpty());
}

// Once the user picks an image or scrolls during a long drop, the load leaves their place alone: the
// highlight stays on their pick, the strip does not scroll to each new row, the viewer and panels keep
// describing their pick when the load ends, and the progress is not drawn over a status panel.
TEST_F(Browser, BrowsingDuringALongDropKeepsTheUsersPlace) {
  UseFakes();
  decoder.Delay = std::chrono::milliseconds(8);
  strip().SetWorkerThreads(2);
  Show();
  QStringList names;
  for (int i = 0; i < 80; ++i) names << Fake(QString("long%1.bmp").arg(i, 2, 10, QChar('0')), {40 + i, 30});
  for (const bool byWheel : {false, true}) {
    SCOPED_TRACE(byWheel ? "scrolled by the wheel" : "picked by a key");
    form.Clear1Click(nullptr);
    int picked = -1, scroll = -1;
    QStringList problems;
    auto move = [&] {
      if (byWheel) {
        picked = strip().SelectedImage();  // the row the load selected last
        const QPoint at(20, 20);
        QWheelEvent wheel(at, strip().viewport()->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(strip().viewport(), &wheel);
      } else {
        picked = 2;
        form.SelectAt(picked);  // the Home/arrow keys' way of choosing
      }
      QCoreApplication::processEvents();
      scroll = strip().verticalScrollBar()->value();
    };
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (!form.Loading()) return;
      if (picked < 0 && strip().ImageCount() >= 6) move();  // a few rows in, the user moves
      for (QLabel* l : form.findChildren<QLabel*>())
        if (l->isVisible() && l->text().startsWith("Loading "))
          for (int i = 0; i < TForm1::kPanelCount; ++i)
            if (QRect(l->mapTo(&form, QPoint()), l->size())
                    .intersects(QRect(form.Panel(i)->mapTo(&form, QPoint()), form.Panel(i)->size())))
              problems << QString("progress over panel %1").arg(i);
      if (picked < 0) return;
      const QModelIndexList sel = strip().selectionModel()->selectedIndexes();
      if (strip().SelectedImage() != picked || sel.size() != 1 || sel[0].row() != picked)
        problems << QString("selection %1").arg(strip().SelectedImage());
      if (strip().verticalScrollBar()->value() != scroll)
        problems << QString("scrolled to %1").arg(strip().verticalScrollBar()->value());
    });
    probe.start(20);
    form.OpenFiles(names);
    probe.stop();
    QCoreApplication::processEvents();
    ASSERT_EQ(strip().ImageCount(), 80);
    ASSERT_GT(picked, 0);
    problems.removeDuplicates();
    EXPECT_TRUE(problems.isEmpty()) << problems.join(", ").toStdString();
    EXPECT_EQ(strip().SelectedImage(), picked);
    EXPECT_EQ(strip().verticalScrollBar()->value(), scroll);
    EXPECT_EQ(form.PanelText(1).toStdString(),
              names[picked].mid(names[picked].lastIndexOf('/') + 1).toStdString());
    EXPECT_EQ(form.PanelText(2).toStdString(), "Images: 80");
    EXPECT_EQ(form.PanelText(3), QString("Image: %1").arg(picked + 1));
    if (!byWheel) {
      EXPECT_EQ(form.ZidorErView1->IO().Params.Width, 40 + picked);
    }
  }

  // Without the user's moves a drop still ends on its first image.
  form.Clear1Click(nullptr);
  form.OpenFiles(names.mid(0, 5));
  EXPECT_EQ(strip().SelectedImage(), 0);
  EXPECT_EQ(form.ZidorErView1->IO().Params.Width, 40);
}

// A drop during a load is refused where the drag is (strip or window), so the user sees it will not be
// taken, instead of being accepted and thrown away.
TEST_F(Browser, DropsDuringALoadAreRefusedOnTheStripAndTheWindow) {
  UseFakes();
  decoder.Delay = std::chrono::milliseconds(10);
  strip().SetWorkerThreads(2);
  Show();
  QStringList names;
  for (int i = 0; i < 30; ++i) names << Fake(QString("busy%1.bmp").arg(i));
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(Fake("late.bmp"))});
  auto accepted = [&](QWidget* where) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(where, &enter);
    return enter.isAccepted();
  };
  std::vector<std::pair<bool, bool>> during;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (form.Loading()) during.emplace_back(accepted(strip().viewport()), accepted(form.ZidorErView1));
  });
  probe.start(30);
  form.OpenFiles(names);
  probe.stop();
  ASSERT_FALSE(during.empty());
  for (auto [onStrip, onViewer] : during) {
    EXPECT_FALSE(onStrip);
    EXPECT_FALSE(onViewer);
  }
  EXPECT_TRUE(accepted(strip().viewport()));  // taken again once the load is over
  EXPECT_TRUE(accepted(&form));
}

// Loads that fail or take long say so: one large file shows its progress while it decodes, and a file that
// vanished after it was counted shows its icon at its own size with the reason, not blown up and silent.
TEST_F(Browser, SlowAndVanishedFilesSaySo) {
  UseFakes();
  Show();
  decoder.Delay = std::chrono::milliseconds(300);
  const QString big = Fake("big.bmp", {400, 300});
  QStringList seen;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] { seen << form.LoadingText(); });
  probe.start(20);
  form.OpenFiles({big});
  probe.stop();
  decoder.Delay = std::chrono::milliseconds(0);
  EXPECT_TRUE(seen.contains("Loading 1 of 1")) << seen.join(", ").toStdString();
  EXPECT_TRUE(form.LoadingText().isEmpty());
  EXPECT_EQ(strip().ImageCount(), 1);

  // Real files for the rest: counted, then gone before the frames are decoded.
  strip().SetLoader(nullptr);
  QImage page(8, 6, QImage::Format_RGB32);
  page.fill(Qt::red);
  const QString gone = dir.filePath("gone.bmp");
  ASSERT_TRUE(page.save(gone, "BMP"));
  form.CountFrames = [&](const QString& name) {
    QFile::remove(name);
    return 3;
  };
  form.OpenFiles({gone});
  ASSERT_EQ(strip().ImageCount(), 3);
  EXPECT_EQ(strip().ImageSourceType(0), iestFileIcon);
  EXPECT_DOUBLE_EQ(form.ZidorErView1->Zoom(), 1.0);
  EXPECT_TRUE(form.ZidorErView1->Message().contains("could not be read"))
      << form.ZidorErView1->Message().toStdString();
  EXPECT_TRUE(form.ZidorErView1->Message().contains("does not exist"))
      << form.ZidorErView1->Message().toStdString();
  // A good picture after it clears the line.
  form.CountFrames = [](const QString&) { return 1; };
  ASSERT_TRUE(page.save(dir.filePath("fine.bmp"), "BMP"));
  form.OpenFiles({dir.filePath("fine.bmp")});
  ASSERT_EQ(strip().ImageSourceType(strip().SelectedImage()), iestDefault);
  EXPECT_TRUE(form.ZidorErView1->Message().isEmpty());
}

// A web address (a three-page TIFF from the loopback server) and a name inside an archive open as files
// would: one strip entry per page or image, decoded, not file icons.
TEST_F(Browser, WebAddressesAndNamesInsideArchivesOpenLikeFiles) {
  Show();
  testing::TiffBuilder b(true);
  for (uint64_t i = 0; i < 3; ++i) {
    b.Align();
    const uint64_t strip = b.data.size();
    for (uint64_t x = 0; x <= i; ++x) b.data.push_back(uint8_t(60 * (i + 1)));
    b.AddIFD({{256, 4, {i + 1}},
              {257, 4, {1}},
              {258, 3, {8}},
              {262, 3, {1}},
              {273, 4, {strip}},
              {277, 3, {1}},
              {278, 4, {1}},
              {279, 4, {i + 1}}});
  }
  b.Chain();
  QFile tif(dir.filePath("pages.tif"));
  ASSERT_TRUE(tif.open(QIODevice::WriteOnly));
  tif.write(reinterpret_cast<const char*>(b.data.data()), qint64(b.data.size()));
  tif.close();
  QImage one(5, 4, QImage::Format_RGB32);
  one.fill(Qt::red);
  ASSERT_TRUE(one.save(dir.filePath("one.bmp"), "BMP"));
  testing::FetchTestServer server({dir.path().toStdString()});
  const QString url = QString::fromStdString(server.Url("/files/pages.tif"));
  const QString entry = QStringLiteral(LB_SOURCE_DIR "/src/io/testdata/archive/pics.zip/sub/blue.bmp");
  form.OpenFiles({url});
  ASSERT_EQ(strip().ImageCount(), 3) << "one entry per page: " << messages.join("; ").toStdString();
  form.OpenFiles({entry});
  ASSERT_EQ(strip().ImageCount(), 4) << messages.join("; ").toStdString();
  form.OpenFiles({QString::fromStdString(server.Url("/files/one.bmp"))});
  ASSERT_EQ(strip().ImageCount(), 5) << messages.join("; ").toStdString();
  strip().WaitForDecodes();
  for (int i = 0; i < 5; ++i) {
    strip().SetSelectedImage(i);
    EXPECT_NE(strip().ImageSourceType(i), iestFileIcon)
        << i << " " << form.ZidorErView1->Message().toStdString();
  }
  EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
  // Each address was fetched once: its count, its pages and the selections all used the one copy.
  for (const char* name : {"pages.tif", "one.bmp"}) {
    bool aborting = false;
    TProgressRec rec;
    InitProgress(nullptr, &aborting, rec, nullptr);
    TIESpillBuffer hits;
    std::string why;
    ASSERT_TRUE(IEFetchUrl(server.Url(std::string("/hits/") + name), TIEFetchOptions{}, rec, hits, why))
        << why;
    const std::vector<uint8_t> text = hits.Bytes();
    EXPECT_EQ(std::string(text.begin(), text.end()), "1") << name;
  }
}

// Closing the window during a drop of web addresses stops the downloads already running, not only the
// ones still queued.
TEST_F(Browser, ClosingTheWindowStopsRunningDownloads) {
  Show();
  QImage big(300, 220, QImage::Format_RGB32);  // 260 KB as BMP: 13 s on the slow route
  big.fill(Qt::blue);
  QStringList names;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(big.save(dir.filePath(QString("big%1.bmp").arg(i)), "BMP"));
  testing::FetchTestServer server({dir.path().toStdString()});
  for (int i = 0; i < 4; ++i)
    names << QString::fromStdString(server.Url("/slow/big" + std::to_string(i) + ".bmp"));
  QTimer::singleShot(500, &form, [&] { form.close(); });
  QElapsedTimer total;
  total.start();
  form.OpenFiles(names);
  strip().WaitForDecodes();
  EXPECT_LT(total.elapsed(), 3000) << "the downloads went on after the window closed";
  EXPECT_LT(strip().ImageCount(), 4);
}

TEST_F(Browser, ClearDoesNotWaitForARunningDecode) {
  UseFakes();
  decoder.Delay = std::chrono::milliseconds(600);
  strip().SetWorkerThreads(2);
  Show();
  for (int i = 0; i < 3; ++i)
    strip().AppendImage(Fake("doc.tif", {20, 20, 8, 3, 3}) + QString("::%1").arg(i));
  strip().repaint();  // asks for the visible frames on the workers
  QTest::qWait(50);
  ASSERT_GT(decoder.TotalDecodes(), 0);
  QElapsedTimer t;
  t.start();
  form.Clear1Click(nullptr);
  EXPECT_LT(t.elapsed(), 200);
  EXPECT_EQ(strip().ImageCount(), 0);
  strip().WaitForDecodes();
}

// ---- Upright photos
// ----------------------------------------------------------------------------------------

TEST_F(Browser, ExifOrientationTurnsThumbnailAndViewer) {
  Show();
  // Stored 64 x 32, left quarter red; orientation 6 means "turn 90 degrees clockwise to view".
  QImage stored(64, 32, QImage::Format_RGB32);
  stored.fill(Qt::white);
  QPainter(&stored).fillRect(0, 0, 16, 32, Qt::red);
  const QString path = dir.filePath("turned.jpg");
  ASSERT_TRUE(testing::WriteJpeg(path, stored, 6));
  EXPECT_TRUE(strip().EnableAdjustOrientation);
  form.OpenFiles({path});
  ASSERT_EQ(strip().ImageCount(), 1);
  const QImage& shown = form.ZidorErView1->DisplayedImage();
  ASSERT_EQ(shown.size(), QSize(32, 64));
  EXPECT_GT(qRed(shown.pixel(16, 4)), 200);  // red is now on top
  EXPECT_LT(qGreen(shown.pixel(16, 4)), 80);
  EXPECT_GT(qGreen(shown.pixel(16, 60)), 200);
  EXPECT_EQ(form.PanelText(4), "32 x 64");

  // Switched off, the picture stays as stored.
  strip().EnableAdjustOrientation = false;
  form.OpenFiles({path});
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(64, 32));
}

// ---- Events and reasons
// ------------------------------------------------------------------------------------

TEST_F(Browser, LoadingEventsAndTheRealReasonOfAFailure) {
  Show();
  int progress = 0, finished = 0;
  strip().OnIOProgress = [&](QObject*, int) { ++progress; };
  strip().OnFinishWork = [&](QObject*) { ++finished; };
  const QString good = Photo("good.jpg", 300, 200);
  form.OpenFiles({good});
  EXPECT_GT(progress, 0);
  EXPECT_GT(finished, 0);

  // A JPEG cut short: the tooltip says what the reader found, not a guess from the format.
  QFile in(good);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QString cut = testing::WriteFile(dir, "cut.jpg", in.readAll().left(400));
  int wrongIdx = -1;
  strip().OnWrongImage = [&](QObject*, TIEBitmap& bitmap, int idx, bool& handled) {
    wrongIdx = idx;
    bitmap.Allocate(10, 10, ie24RGB);
    for (int y = 0; y < 10; ++y) std::memset(bitmap.Scanline(y), 0x80, size_t(bitmap.RowLen()));
    handled = true;
  };
  form.OpenFiles({cut});
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(wrongIdx, 1);
  EXPECT_EQ(strip().ImageSourceType(1), iestCustomImage);
  EXPECT_TRUE(messages[0].contains("cut.jpg: " + strip().ImageWrongReason(1))) << messages[0].toStdString();

  // The placeholder's tooltip names the file and gives the reason the load itself gave.
  strip().OnWrongImage = nullptr;
  const QString odd = testing::WriteFile(dir, "odd.heic",
                                         QByteArray("\0\0\0\x18"
                                                    "ftypheic\0\0\0\0mif1heic",
                                                    24));
  ZIziraRiZE io;
  EXPECT_FALSE(io.LoadFromFile(odd.toStdString()));
  const QString reason = QString::fromStdString(io.AbortReason());
  ASSERT_FALSE(reason.isEmpty());
  EXPECT_EQ(strip().AppendImage(odd), 2);
  EXPECT_TRUE(strip().MIO().Aborting);
  const QString tip = strip().model()->index(2, 0).data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(tip.contains(odd)) << tip.toStdString();
  EXPECT_TRUE(tip.contains(reason, Qt::CaseInsensitive))
      << tip.toStdString() << " / " << reason.toStdString();
}

TEST_F(Browser, EmbeddedExifThumbnailsWhenAllowed) {
  Show();
  // An 800 x 600 red photo whose EXIF block carries a 160 x 120 green thumbnail (IFD1, JPEG data).
  auto jpeg = [](int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 90);
    return b;
  };
  const QByteArray thumb = jpeg(160, 120, Qt::green);
  QByteArray tiff("II*\0", 4);
  auto u16 = [&](int v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(int(v & 0xFFFF)), u16(int(v >> 16)); };
  u32(8);
  u16(1);  // IFD0: Orientation 1
  u16(0x112), u16(3), u32(1), u32(1);
  u32(26);
  u16(3);  // IFD1: Compression 6 (JPEG), JPEGInterchangeFormat, JPEGInterchangeFormatLength
  u16(259), u16(3), u32(1), u32(6);
  u16(513), u16(4), u32(1), u32(68);
  u16(514), u16(4), u32(1), u32(uint32_t(thumb.size()));
  u32(0);
  tiff.append(thumb);
  const QByteArray exif = QByteArray("Exif\0\0", 6) + tiff;
  QByteArray app1("\xFF\xE1", 2);
  app1.append(char((exif.size() + 2) >> 8)).append(char((exif.size() + 2) & 0xFF)).append(exif);
  QByteArray file = jpeg(800, 600, Qt::red);
  file.insert(2, app1);
  const QString path = testing::WriteFile(dir, "camera.jpg", file);

  auto thumbColor = [&](int idx) {
    const QImage t = strip().model()->index(idx, 0).data(Qt::DecorationRole).value<QImage>();
    return t.isNull() ? QColor() : t.pixelColor(t.width() / 2, t.height() / 2);
  };
  strip().EnableLoadEXIFThumbnails = true;
  strip().AppendImage(path);
  ASSERT_FALSE(strip().MIO().Aborting);
  EXPECT_GT(thumbColor(0).green(), 200);  // the embedded thumbnail
  EXPECT_EQ(strip().ImageInfoText(0), "");
  EXPECT_EQ(strip().MIO().Params(0)->Width, 800);  // the parameters describe the photo
  TIEBitmap full;
  strip().CopyToIEBitmap(0, full, false);
  EXPECT_EQ(full.Width(), 800);

  strip().EnableLoadEXIFThumbnails = false;
  strip().AppendImage(path);
  EXPECT_GT(thumbColor(1).red(), 200);  // decoded from the photo itself
}

// ---- Keys, zoom, layout
// ------------------------------------------------------------------------------------

TEST_F(Browser, KeysMoveThroughTheStripAndZoomTheViewer) {
  UseFakes();
  Show();
  form.OpenFiles({Fake("a.bmp", {100, 80}), Fake("b.bmp", {200, 100}), Fake("c.bmp", {300, 100})});
  ASSERT_EQ(strip().SelectedImage(), 0);
  struct Step {
    Qt::Key key;
    int selected;
  };
  const Step steps[] = {{Qt::Key_Right, 1}, {Qt::Key_Space, 2},     {Qt::Key_Right, 2}, {Qt::Key_Left, 1},
                        {Qt::Key_Home, 0},  {Qt::Key_Backspace, 0}, {Qt::Key_End, 2}};
  for (const Step& s : steps) {
    QTest::keyClick(&form, s.key);
    EXPECT_EQ(strip().SelectedImage(), s.selected) << "after key " << s.key;
    EXPECT_EQ(form.PanelText(3), QString("Image: %1").arg(s.selected + 1));
  }
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().width(), 300);

  TZidorErView& view = *form.ZidorErView1;
  const double fit = view.Zoom();
  QTest::keyClick(&form, Qt::Key_Plus);
  EXPECT_NEAR(view.Zoom(), fit * 1.25, 1e-9);
  QTest::keyClick(&form, Qt::Key_1);
  EXPECT_DOUBLE_EQ(view.Zoom(), 1.0);
  EXPECT_EQ(view.ZoomText(), "100 %");
  for (int i = 0; i < 40; ++i) QTest::keyClick(&form, Qt::Key_Equal);
  EXPECT_DOUBLE_EQ(view.Zoom(), 32.0);  // 3200 % at most
  QTest::keyClick(&form, Qt::Key_0);
  EXPECT_DOUBLE_EQ(view.Zoom(), fit);
  for (int i = 0; i < 40; ++i) QTest::keyClick(&form, Qt::Key_Minus);
  EXPECT_NEAR(view.Zoom(), std::min(1.0, view.Geometry().FitZoom() / 4), 1e-9);

  QTest::keyClick(&form, Qt::Key_F11);
  EXPECT_TRUE(form.windowState() & Qt::WindowFullScreen);
  QTest::keyClick(&form, Qt::Key_Escape);
  EXPECT_FALSE(form.windowState() & Qt::WindowFullScreen);

  // Drops are taken on the viewer too.
  testing::DropFiles(form.ZidorErView1, {Fake("e.bmp", {12, 12})});
  EXPECT_EQ(strip().ImageCount(), 4);
  EXPECT_EQ(form.PanelText(1), "e.bmp");

  // Ctrl+O opens what the dialog returns, as a drop; Ctrl+Q closes the window.
  const QString d = Fake("d.bmp", {10, 10});
  form.AskForFiles = [&] { return QStringList{d}; };
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(strip().ImageCount(), 5);
  EXPECT_EQ(form.PanelText(1), "d.bmp");
  // Ctrl+Shift+O opens a folder; both dialogs start where the last files came from and offer what the
  // browser reads.
  QTemporaryDir other;
  ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(other.filePath("f.bmp"), "BMP"));
  strip().SetLoader(nullptr);
  form.CountFrames = [](const QString&) { return 1; };
  form.AskForFolder = [&] { return other.path(); };
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(form.PanelText(1), "f.bmp");
  EXPECT_EQ(form.OpenDialogFolder(), other.path());
  const QStringList filters = TForm1::OpenDialogFilters();
  ASSERT_EQ(filters.size(), 2);
  for (const char* ext : {"*.jpg", "*.tif", "*.png", "*.webp", "*.pdf", "*.mp4", "*.mkv", "*.zip", "*.dcm"})
    EXPECT_TRUE(filters[0].split(QRegularExpression("[ ()]")).contains(ext)) << ext;
  EXPECT_EQ(filters[1], "All files (*)");
  QTest::keyClick(&form, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(errors.isEmpty());
  // The window carries our icon, not Qt's generic one.
  const QImage icon = form.windowIcon().pixmap(64, 64).toImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_NE(icon.pixel(32, 32), icon.pixel(2, 2));
}

// The view turns and mirrors (not the file), and the picture goes to the clipboard: from the keys and from
// the viewer's context menu.
TEST_F(Browser, RotateFlipAndCopyFromKeysAndTheContextMenu) {
  Show();
  form.OpenFiles({Photo("wide.jpg", 64, 32)});
  const QImage stored = form.ZidorErView1->DisplayedImage();
  ASSERT_EQ(stored.size(), QSize(64, 32));
  QTest::keyClick(&form, Qt::Key_R);
  QImage shown = form.ZidorErView1->DisplayedImage();
  ASSERT_EQ(shown.size(), QSize(32, 64));
  EXPECT_EQ(shown.pixel(31, 0), stored.pixel(0, 0));  // the top left corner went to the top right
  QTest::keyClick(&form, Qt::Key_R, Qt::ShiftModifier);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage(), stored);
  QTest::keyClick(&form, Qt::Key_H);
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().pixel(63, 5), stored.pixel(0, 5));
  QStringList menu;
  for (QAction* a : form.ZidorErView1->actions()) menu << a->text();
  for (const char* item :
       {"Rotate Right", "Rotate Left", "Flip Horizontally", "Flip Vertically", "Copy Picture"})
    EXPECT_TRUE(menu.contains(item)) << item;
  for (QAction* a : form.ZidorErView1->actions())
    if (a->text() == "Flip Vertically") a->trigger();
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().pixel(63, 31), stored.pixel(0, 0));
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
  const QImage copied = QGuiApplication::clipboard()->image();
  ASSERT_EQ(copied.size(), QSize(64, 32));  // the picture as stored, at full size
  EXPECT_EQ(copied.pixel(10, 10), stored.pixel(10, 10));
  // Open with the desktop's application and show in the file manager (its D-Bus interface, else the folder).
  QStringList started;
  int dbusStatus = 1;
  form.StartProgram = [&](const QString& program, const QStringList& args) {
    started << program + " " + args.join(' ');
    return true;
  };
  form.RunProgram = [&](const QString& program, const QStringList& args) {
    started << program + " " + args.filter("array:string:").join(' ');
    return dbusStatus;
  };
  const QString wide = dir.filePath("wide.jpg");
  QTest::keyClick(&form, Qt::Key_E, Qt::ControlModifier);
  QTest::keyClick(&form, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
  dbusStatus = 0;
  QTest::keyClick(&form, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
  const QString uri = QUrl::fromLocalFile(wide).toString(QUrl::FullyEncoded);
  EXPECT_EQ(started, QStringList({"xdg-open " + wide, "dbus-send array:string:" + uri,
                                  "xdg-open " + dir.path(), "dbus-send array:string:" + uri}));
  // The next picture is shown as it is.
  form.OpenFiles({Photo("next.jpg", 20, 10)});
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), QSize(20, 10));
  EXPECT_EQ(form.ZidorErView1->ViewTurns(), 0);
}

// Geometry, splitter, last folder and recent files come back in the next session.
TEST(BrowserSettings, TheWindowComesBackAsItWasLeft) {
  QTemporaryDir dir;
  QImage img(8, 6, QImage::Format_RGB32);
  img.fill(Qt::cyan);
  ASSERT_TRUE(img.save(dir.filePath("a.bmp"), "BMP"));
  ASSERT_TRUE(img.save(dir.filePath("b.bmp"), "BMP"));
  QSettings settings(dir.filePath("lightbox.conf"), QSettings::IniFormat);
  {
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.resize(900, 600);
    form.Splitter1->setSizes({333, 900 - 333 - form.Splitter1->handleWidth()});
    form.OpenFiles({dir.filePath("a.bmp")});
    form.OpenFiles({dir.filePath("b.bmp")});
    form.SaveSettings(settings);
  }
  settings.sync();
  TForm1 next;
  next.RestoreSettings(settings);
  next.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&next));
  EXPECT_EQ(next.size(), QSize(900, 600));
  EXPECT_EQ(next.Splitter1->sizes().value(0), 333);
  EXPECT_EQ(next.OpenDialogFolder(), dir.path());
  EXPECT_EQ(next.RecentFiles(), QStringList({dir.filePath("b.bmp"), dir.filePath("a.bmp")}));
}

// F5 runs the slideshow at its interval and stops it; the show ends at the last image.
TEST_F(Browser, SlideshowStepsToTheLastImageAndStops) {
  UseFakes();
  Show();
  QStringList names;
  for (int i = 0; i < 4; ++i) names << Fake(QString("s%1.bmp").arg(i));
  form.OpenFiles(names);
  ASSERT_EQ(strip().SelectedImage(), 0);
  form.SetSlideshowInterval(20);
  QTest::keyClick(&form, Qt::Key_F5);
  EXPECT_TRUE(form.SlideshowRunning());
  QTRY_COMPARE_WITH_TIMEOUT(strip().SelectedImage(), 3, 2000);
  QTRY_VERIFY_WITH_TIMEOUT(!form.SlideshowRunning(), 2000);
  EXPECT_EQ(form.PanelText(1), "s3.bmp");
  form.SelectAt(0);
  QTest::keyClick(&form, Qt::Key_F5);
  QTest::keyClick(&form, Qt::Key_F5);  // stopped again at once
  EXPECT_FALSE(form.SlideshowRunning());
  QTest::qWait(60);
  EXPECT_EQ(strip().SelectedImage(), 0);
}

TEST(BrowserLook, TheStripFollowsADarkPalette) {
  const QPalette before = QApplication::palette();
  QPalette dark = before;
  dark.setColor(QPalette::Window, QColor(35, 35, 38));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  for (const bool darkTheme : {true, false}) {
    SCOPED_TRACE(darkTheme ? "dark" : "light");
    QApplication::setPalette(darkTheme ? dark : before);
    TForm1 form;
    EXPECT_EQ(form.ZidorErMView1->DarkColors(), darkTheme);
    EXPECT_EQ(form.ZidorErMView1->palette().color(QPalette::Base).lightness() < 128, darkTheme);
    // And when the theme changes under a running window.
    QApplication::setPalette(darkTheme ? before : dark);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.ZidorErMView1->DarkColors(), !darkTheme);
  }
  QApplication::setPalette(before);
}

TEST_F(Browser, StatusPanelsAreNeverCutAndTheStripCanBeResized) {
  Show();
  form.OpenFiles({Photo("deep.jpg", 64, 48)});
  ASSERT_EQ(form.PanelText(5), "RGB24-Bit");
  for (int width : {772, 1200, 500}) {
    SCOPED_TRACE(width);
    form.resize(width, 544);
    QTest::qWait(10);
    const QLabel* last = form.Panel(TForm1::kPanelCount - 1);
    EXPECT_LE(last->geometry().right(), form.StatusBar1->width());
    EXPECT_GT(last->width(), 0);
    if (width >= 772) {
      // The depth label is shown whole, and the short labels keep at least their widths.
      EXPECT_LE(last->fontMetrics().horizontalAdvance(last->text()) + last->indent(),
                last->contentsRect().width());
      for (int i = 2; i < 5; ++i) EXPECT_GE(form.Panel(i)->width(), TForm1::kPanelWidths[i] - 2) << i;
    }
    if (width == 1200) {
      // A wide bar is used to its end, the room going to the folder and the file name.
      EXPECT_GE(last->geometry().right(), form.StatusBar1->width() - 4);
      EXPECT_GT(form.Panel(0)->width(), TForm1::kPanelWidths[0]);
      EXPECT_GT(form.Panel(1)->width(), TForm1::kPanelWidths[1]);
    }
  }
  form.resize(772, 544);
  QTest::qWait(10);
  EXPECT_EQ(strip().width(), 241);
  form.Splitter1->setSizes({400, form.Splitter1->width() - 400 - form.Splitter1->handleWidth()});
  EXPECT_EQ(strip().width(), 400);
}

// ---- Folders and the command line
// --------------------------------------------------------------------------

TEST_F(Browser, AFolderOpensItsImagesSortedAndNotItsSubfolders) {
  Show();
  QDir(dir.path()).mkdir("sub");
  auto bmp = [&](const QString& name) {
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::blue);
    ASSERT_TRUE(img.save(dir.filePath(name), "BMP"));
  };
  bmp("b.bmp");
  bmp("A.bmp");
  bmp("c.bmp");
  bmp("sub/inner.bmp");
  testing::WriteFile(dir, "notes.txt", "words, not an image\n");
  // A video opens when named, so its folder lists it too (it has no probe and no registry extension).
  ASSERT_TRUE(QFile::copy(LB_SOURCE_DIR "/src/formats/video/testdata/clip.mp4", dir.filePath("d.mp4")));
  EXPECT_EQ(TForm1::FolderImages(dir.path()), QStringList({dir.filePath("A.bmp"), dir.filePath("b.bmp"),
                                                           dir.filePath("c.bmp"), dir.filePath("d.mp4")}));
  form.OpenFiles({dir.path()});
  ASSERT_EQ(strip().ImageCount(), 4);
  EXPECT_EQ(strip().ImageBottomText(0), "A.bmp");
  EXPECT_EQ(strip().ImageBottomText(2), "c.bmp");
  EXPECT_EQ(strip().ImageBottomText(3), "d.mp4");
  EXPECT_EQ(form.PanelText(2), "Images: 4");
  EXPECT_TRUE(messages.isEmpty());
}

QString Program() {
  return QStringLiteral(LB_BINARY_DIR "/lightbox");
}

TEST(CommandLine, VersionOptionsAndMissingFiles) {
  if (!QFileInfo::exists(Program())) GTEST_SKIP() << "the browser is not built";
  struct Case {
    QStringList args;
    int code;
    const char* out;  // expected in stdout
    const char* err;  // expected in stderr
  };
  QTemporaryDir empty, textOnly;
  testing::WriteFile(textOnly, "notes.txt", "words, not an image\n");
  const QByteArray emptyName = empty.path().toLocal8Bit(), textName = textOnly.path().toLocal8Bit();
  const std::string noImagesIn = "no images in '" + emptyName.toStdString() + "'";
  const std::string noImagesInText = "no images in '" + textName.toStdString() + "'";
  const Case cases[] = {
      {{"--version"}, 0, "lightbox 0.1", ""},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"/nonexistent/x.jpg"}, 2, "", "cannot open '/nonexistent/x.jpg'"},
      // Nothing to show is an error, not an empty window.
      {{empty.path()}, 2, "", noImagesIn.c_str()},
      {{textOnly.path()}, 2, "", noImagesInText.c_str()},
  };
  for (const Case& c : cases) {
    QProcess p;
    p.start(Program(), c.args);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), c.code) << c.args.join(' ').toStdString();
    EXPECT_TRUE(QString(p.readAllStandardOutput()).contains(c.out)) << c.args.join(' ').toStdString();
    EXPECT_TRUE(QString(p.readAllStandardError()).contains(c.err)) << c.args.join(' ').toStdString();
  }
  // No display: one line, not Qt's abort.
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  p.setProcessEnvironment(env);
  p.start(Program(), {});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 1);
  const QString err = p.readAllStandardError();
  EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
  EXPECT_TRUE(err.contains("no display")) << err.toStdString();
}

TEST(CommandLine, QtOptionsAreLeftToQt) {
  if (!QFileInfo::exists(Program())) GTEST_SKIP() << "the browser is not built";
  QTemporaryDir dir;
  QImage img(8, 6, QImage::Format_RGB32);
  img.fill(Qt::green);
  ASSERT_TRUE(img.save(dir.filePath("ok.bmp"), "BMP"));
  for (const QStringList& qt : {QStringList{"-platform", "offscreen", "-style", "fusion"},
                                QStringList{"--platform=offscreen", "-reverse"}}) {
    QProcess p;
    p.start(Program(), qt + QStringList{"--timings", dir.filePath("ok.bmp")});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << qt.join(' ').toStdString() << ": "
                               << p.readAllStandardError().toStdString();
    EXPECT_TRUE(QString(p.readAllStandardOutput()).contains("entries 1\n")) << qt.join(' ').toStdString();
  }
}

// A file name that is not UTF-8 is listed in its folder and opens, from the folder and from the command
// line, with its bytes kept as they are.
TEST(CommandLine, NamesThatAreNotUtf8RoundTrip) {
  if (!QFileInfo::exists(Program())) GTEST_SKIP() << "the browser is not built";
  QTemporaryDir dir;
  const std::string raw = dir.path().toStdString() + "/caf\xe9 \xff.bmp";  // Latin-1 bytes
  QImage img(8, 6, QImage::Format_RGB32);
  img.fill(Qt::green);
  ASSERT_TRUE(img.save(dir.filePath("plain.bmp"), "BMP"));
  ASSERT_TRUE(QFile::copy(dir.filePath("plain.bmp"), dir.filePath("tmp.bmp")));
  ASSERT_EQ(std::rename((dir.path().toStdString() + "/tmp.bmp").c_str(), raw.c_str()), 0);
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }  // Qt cannot remove it with the folder
  } removeRaw{raw};
  const QString name = StripNameText(raw);
  EXPECT_EQ(StripNameBytes(name), raw);
  EXPECT_EQ(StripNameText("plain \xc3\xa9"), QString::fromUtf8("plain \xc3\xa9"));  // UTF-8 as it is
  const QStringList listed = TForm1::FolderImages(dir.path());
  ASSERT_EQ(listed.size(), 2);
  EXPECT_TRUE(listed.contains(name));
  {
    TForm1 form;
    form.OpenFiles({dir.path()});
    ASSERT_EQ(form.ZidorErMView1->ImageCount(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(form.ZidorErMView1->ImageSourceType(i), iestDefault) << i;
  }
  // The command line hands the bytes over as they are (through the shell, as QProcess would re-encode them).
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start("sh", {"-c", "exec \"$0\" --timings \"$1/$(printf 'caf\\351 \\377.bmp')\"", Program(), dir.path()});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(QString(p.readAllStandardOutput()).contains("thumbnails 1\n"));
}

TEST(CommandLine, AMissingFileAmongSeveralIsReportedAndTheRestOpen) {
  if (!QFileInfo::exists(Program())) GTEST_SKIP() << "the browser is not built";
  QTemporaryDir dir;
  QImage img(8, 6, QImage::Format_RGB32);
  img.fill(Qt::green);
  ASSERT_TRUE(img.save(dir.filePath("ok.bmp"), "BMP"));
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start(Program(), {"--timings", dir.filePath("gone.bmp"), dir.filePath("ok.bmp")});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_TRUE(QString(p.readAllStandardError()).contains("cannot open '" + dir.filePath("gone.bmp") + "'"));
  EXPECT_TRUE(QString(p.readAllStandardOutput()).contains("entries 1\n"));
}

// ---- Desktop files
// -----------------------------------------------------------------------------------------

TEST(DesktopFiles, ValidateWithTheDesktopTools) {
  struct Tool {
    const char* program;
    QStringList args;
  };
  const Tool tools[] = {
      {"desktop-file-validate", {LB_SOURCE_DIR "/src/app/lightbox.desktop"}},
      {"appstreamcli", {"validate", "--no-net", LB_SOURCE_DIR "/src/app/lightbox.metainfo.xml"}},
  };
  for (const Tool& t : tools) {
    if (QStandardPaths::findExecutable(t.program).isEmpty()) {
      if (qEnvironmentVariable("CI") == "true") ADD_FAILURE() << t.program << " is missing";
      continue;
    }
    QProcess p;
    p.start(t.program, t.args);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << t.program << ": " << p.readAllStandardOutput().toStdString()
                               << p.readAllStandardError().toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(LB_SOURCE_DIR "/src/app/lightbox.svg"));
  // File managers offer the browser for every kind of file it reads, the library-read ones included.
  QFile desktop(LB_SOURCE_DIR "/src/app/lightbox.desktop"),
      metainfo(LB_SOURCE_DIR "/src/app/lightbox.metainfo.xml");
  ASSERT_TRUE(desktop.open(QIODevice::ReadOnly));
  ASSERT_TRUE(metainfo.open(QIODevice::ReadOnly));
  const QString entry = desktop.readAll(), info = metainfo.readAll();
  for (const char* mime :
       {"image/jpeg", "image/webp", "image/heif", "image/avif", "image/jxl", "image/svg+xml",
        "application/pdf", "video/mp4", "video/x-matroska", "application/zip",
        "application/vnd.comicbook+zip", "application/x-7z-compressed"}) {
    EXPECT_TRUE(entry.contains(QString(mime) + ";")) << mime;
    EXPECT_TRUE(info.contains(QString("<mediatype>%1</mediatype>").arg(mime))) << mime;
  }
}

}  // namespace
}  // namespace lightbox
