// The strip's store: deferred entries, parameter slots, placeholders, selection events and threaded decodes.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "formats/video/video_test_clips.h"
#include "gui_support.h"
#include "streams/streams.h"
#include "widgets/error_display.h"
#include "widgets/strip_io.h"
#include "widgets/thumbnail_cache.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {
namespace {

using testing::FakeImage;

class Strip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    strip.SetLoader(decoder.Loader());
    strip.SetWorkerThreads(0);  // tests that want workers ask for them
    strip.resize(241, 500);
  }
  QString Image(const QString& name, FakeImage im = {}) {
    const QString path = testing::WriteFile(dir, name, "image");
    decoder.Add(path, im);
    return path;
  }

  QTemporaryDir dir;
  testing::FakeDecoder decoder;
  TZidorErMView strip;
};

TEST_F(Strip, DeferredEntryKeepsItsNameUntilItIsNeeded) {
  const QString x = Image("x.tif", {30, 20, 8, 3, 3});
  for (int i = 0; i < 3; ++i) strip.AppendImage(x + QString("::%1").arg(i));
  EXPECT_FALSE(strip.MIO().Aborting);
  EXPECT_EQ(strip.PerFileIOCount(), 0);  // nothing read yet
  EXPECT_EQ(decoder.TotalDecodes(), 0);
  ASSERT_TRUE(strip.ImageOnDemand(2));
  EXPECT_EQ(strip.ImageFileName(2), x + "::2");
  EXPECT_EQ(strip.MIO().Params(2)->Width, 0);
  EXPECT_EQ(strip.MIO().Params(2)->BitsPerSample, 8);

  TIEBitmap target;
  strip.CopyToIEBitmap(2, target, false);
  EXPECT_EQ(target.Width(), 30);
  EXPECT_FALSE(strip.ImageOnDemand(2));
  const TIOParams* p = strip.MIO().Params(2);
  EXPECT_EQ(p->Filename, x.toStdString());
  EXPECT_EQ(p->ImageIndex(), 2);
  EXPECT_EQ(p->Width, 30);
  strip.ObtainImageNow(0);
  strip.ObtainImageNow(1);
  EXPECT_EQ(strip.PerFileIOCount(), 1);  // every frame of x.tif through one component
  EXPECT_EQ(decoder.TotalDecodes(), 3);
  strip.CopyToIEBitmap(2, target, false);
  EXPECT_EQ(decoder.TotalDecodes(), 3);  // decoded entries are not decoded again
}

TEST_F(Strip, FailedLoadsLeaveAPlaceholderAndTheFlag) {
  const QString good = Image("good.bmp");
  std::vector<int> loaded;
  strip.OnImageLoaded = [&](QObject*, int idx) { loaded.push_back(idx); };
  strip.AppendImage(Image("corrupt.jpg", {.Fails = true}));
  EXPECT_TRUE(strip.MIO().Aborting);
  EXPECT_EQ(loaded, std::vector<int>{0});  // the end of an immediate load is reported, failed or not
  EXPECT_EQ(strip.ImageSourceType(0), iestFileIcon);
  EXPECT_TRUE(strip.ImageHasPicture(0));
  EXPECT_EQ(strip.ImageFileName(0), "");  // a failed load names nothing
  EXPECT_EQ(strip.ImageWrongReason(0), "The image data is damaged.");
  EXPECT_TRUE(strip.model()->index(0, 0).data(Qt::ToolTipRole).toString().contains("damaged"));
  strip.AppendImage(good);
  EXPECT_FALSE(strip.MIO().Aborting);
  EXPECT_EQ(strip.ImageSourceType(1), iestDefault);
  // The placeholder is what gets copied out of a failed entry.
  TIEBitmap target;
  strip.CopyToIEBitmap(0, target, false);
  EXPECT_FALSE(target.IsEmpty());

  // A frame that cannot be decoded is reported to nobody, but shows the icon once needed.
  strip.AppendImage(good + "::7");
  EXPECT_FALSE(strip.MIO().Aborting);
  EXPECT_FALSE(strip.ObtainImageNow(2));
  EXPECT_EQ(strip.ImageSourceType(2), iestFileIcon);
  EXPECT_EQ(strip.MIO().Params(2)->Width, 0);  // the slot keeps what it held
}

TEST_F(Strip, RealLoaderFailuresAreCaughtWithAReason) {
  TZidorErMView real;
  const QString missing = dir.filePath("name.bmp");
  real.AppendImage(missing);
  EXPECT_TRUE(real.MIO().Aborting);
  EXPECT_EQ(real.ImageSourceType(0), iestFileIcon);
  EXPECT_FALSE(real.ImageWrongReason(0).isEmpty());
  real.AppendImage(testing::WriteFile(dir, "text.jpg", "definitely not a JPEG"));
  EXPECT_TRUE(real.MIO().Aborting);
  EXPECT_EQ(real.ImageCount(), 2);
  EXPECT_FALSE(real.ImageWrongReason(1).isEmpty());
}

TEST_F(Strip, InsertAtFrontMovesEntriesWithTheirParameters) {
  for (int w : {11, 12, 13}) strip.AppendImage(Image(QString("w%1.bmp").arg(w), {w, 5}));
  strip.InsertImage(0, Image("first.bmp", {99, 5}));
  ASSERT_EQ(strip.ImageCount(), 4);
  EXPECT_EQ(strip.MIO().Params(0)->Width, 99);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(strip.MIO().Params(i)->Width, 10 + i);
  EXPECT_EQ(strip.SelectedImage(), 0);                // a new entry is selected
  strip.InsertImage(100, Image("last.bmp", {7, 7}));  // past the end: appended
  EXPECT_EQ(strip.MIO().Params(4)->Width, 7);
}

TEST_F(Strip, IndexesOutsideTheStrip) {
  strip.AppendImage(Image("a.bmp"));
  EXPECT_EQ(strip.MIO().Params(-1), nullptr);
  EXPECT_EQ(strip.MIO().Params(1), nullptr);
  TIEBitmap target;
  for (int idx : {-1, 1}) {
    try {
      strip.CopyToIEBitmap(idx, target, false);
      ADD_FAILURE() << "no error for " << idx;
    } catch (const EIEException& e) {
      EXPECT_EQ(std::string(e.what()), "Index out of bounds (" + std::to_string(idx) + ")");
    }
  }
  strip.Clear();
  EXPECT_EQ(strip.ImageCount(), 0);
  EXPECT_EQ(strip.SelectedImage(), -1);
  EXPECT_EQ(strip.MIO().Params(0), nullptr);
}

TEST_F(Strip, OnlyTheUserFiresOnImageSelect) {
  std::vector<int> fired;
  strip.OnImageSelect = [&](QObject*, int idx) { fired.push_back(idx); };
  for (int i = 0; i < 12; ++i) strip.AppendImage(Image(QString("k%1.bmp").arg(i)));
  strip.SetSelectedImage(0);
  EXPECT_TRUE(fired.empty());  // adding and program selection are silent
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.setFocus();
  QTest::keyClick(&strip, Qt::Key_Down);
  QTest::keyClick(&strip, Qt::Key_End);
  QTest::keyClick(&strip, Qt::Key_End);  // no move, no event
  QTest::keyClick(&strip, Qt::Key_Home);
  QTest::keyClick(&strip, Qt::Key_PageDown);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0], 1);
  EXPECT_EQ(fired[1], 11);
  EXPECT_EQ(fired[2], 0);
  EXPECT_GT(fired[3], 0);
  EXPECT_EQ(strip.SelectedImage(), fired[3]);
  const QModelIndex mi = strip.model()->index(fired[3] - 1, 0);
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, strip.visualRect(mi).center());
  ASSERT_EQ(fired.size(), 5u);
  EXPECT_EQ(fired[4], fired[3] - 1);
}

TEST_F(Strip, ErrorsOfTheSelectHandlerReachTheErrorDisplay) {
  strip.AppendImage(Image("a.bmp"));
  strip.OnImageSelect = [](QObject*, int) { throw EIEException("cannot open"); };
  std::vector<QString> shown;
  TErrorSink old = SetApplicationErrorSink([&](const QString& m) { shown.push_back(m); });
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  QTest::mouseClick(strip.viewport(), Qt::LeftButton, {},
                    strip.visualRect(strip.model()->index(0, 0)).center());
  SetApplicationErrorSink(old);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "cannot open");
}

TEST_F(Strip, ConcurrentRequestsDecodeEachDeferredEntryOnce) {
  const QString file = Image("long.gif", {16, 16, 8, 3, 40});
  decoder.Delay = std::chrono::milliseconds(2);
  for (int i = 0; i < 40; ++i) strip.AppendImage(file + QString("::%1").arg(i));
  strip.SetWorkerThreads(3);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.DecodeVisibleEntries();  // the strip's own workers join in
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      std::vector<int> order(40);
      for (int i = 0; i < 40; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      TIEBitmap target;
      for (int i : order) {
        if (t % 2)
          strip.ObtainImageNow(i);
        else
          strip.CopyToIEBitmap(i, target, false);
      }
    });
  }
  TIEBitmap target;
  for (int i = 39; i >= 0; --i) strip.CopyToIEBitmap(i, target, false);  // and the GUI thread
  for (auto& t : threads) t.join();
  strip.WaitForDecodes();
  QCoreApplication::processEvents();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(decoder.Decodes(file.toStdString(), i), 1) << "frame " << i;
    EXPECT_FALSE(strip.ImageOnDemand(i));
    EXPECT_EQ(strip.MIO().Params(i)->ImageIndex(), i);
  }
  EXPECT_EQ(strip.PerFileIOCount(), 1);
}

TEST_F(Strip, VisibleFramesDecodeFirstAndInTheBackground) {
  const QString file = Image("pages.tif", {64, 48, 8, 3, 200});
  std::mutex m;
  std::vector<std::string> order;
  strip.OnDecodeStart = [&](const std::string& name) {
    std::lock_guard lock(m);
    order.push_back(name);
  };
  int loaded = 0;
  strip.OnImageLoaded = [&](QObject*, int) { ++loaded; };
  for (int i = 0; i < 200; ++i) strip.AppendImage(file + QString("::%1").arg(i));
  strip.SetSelectedImage(0);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.scrollToBottom();
  strip.SetWorkerThreads(1);
  strip.DecodeVisibleEntries();
  strip.WaitForDecodes();
  const QModelIndex top = strip.indexAt(QPoint(2, 2));
  ASSERT_TRUE(top.isValid());
  ASSERT_FALSE(order.empty());
  // The first decode is a row in view at the bottom, not frame 0 at the top.
  std::string f;
  int first = -1;
  SplitStripName(order.front(), f, first);
  EXPECT_GE(first, top.row());
  // Only the rows near the view were decoded; frames far away wait until they are scrolled to.
  EXPECT_LT(order.size(), 60u);
  EXPECT_TRUE(strip.ImageOnDemand(0));
  EXPECT_FALSE(strip.ImageOnDemand(199));
  EXPECT_EQ(loaded, int(order.size()));  // each result handed to the GUI thread once
}

TEST_F(Strip, AnErrorEscapingADecodeLeavesAPlaceholderNotARetry) {
  TZidorErMView s;
  std::atomic<int> calls = 0;
  s.SetLoader([&](const std::string&, int, TIEBitmap&, TIOParams&) -> TStripLoadResult {
    ++calls;
    throw std::runtime_error("out of memory");
  });
  s.resize(241, 500);
  s.AppendImage(Image("a.gif") + "::0");
  s.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
  for (int i = 0; i < 3; ++i) {
    s.DecodeVisibleEntries();
    s.WaitForDecodes();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.ImageSourceType(0), iestFileIcon);
  EXPECT_EQ(s.ImageWrongReason(0), "out of memory");
}

TEST_F(Strip, DecodesAheadAreTakenByTheAdditionsThatFollow) {
  QStringList names;
  for (int i = 0; i < 12; ++i) names << Image(QString("p%1.bmp").arg(i), {10 + i, 5});
  decoder.Delay = std::chrono::milliseconds(3);
  strip.SetWorkerThreads(2);
  strip.PrefetchImages(names);
  strip.WaitForDecodes();  // returns once the workers stop: they run only a window ahead
  EXPECT_TRUE(strip.PrefetchReady(names.front()));
  EXPECT_FALSE(strip.PrefetchReady(names.back()));
  EXPECT_LT(decoder.TotalDecodes(), 12);
  for (const QString& n : names) strip.AppendImage(n);  // takes finished results, waits for running ones
  strip.WaitForDecodes();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(decoder.Decodes(names[i].toStdString(), 0), 1) << names[i].toStdString();
    EXPECT_EQ(strip.MIO().Params(i)->Width, 10 + i);
  }
  strip.PrefetchImages(names);
  strip.CancelPrefetch();
  strip.WaitForDecodes();
  strip.AppendImage(names.back());  // cancelled: decoded by the addition
  EXPECT_EQ(strip.MIO().Params(12)->Width, 21);
}

// The shared thumbnail cache: a decoded thumbnail is kept under the MD5 of the file's URI with its
// modification time; the next strip takes it without decoding, until the file changes.
TEST_F(Strip, ThumbnailsComeFromTheSharedCacheWhileTheFileIsUnchanged) {
  QTemporaryDir cacheDir;
  TThumbnailCacheOptions options{true, true, cacheDir.path()};
  const QString photo = Image("photo.bmp", {300, 200});
  strip.SetThumbnailCache(options);
  strip.AppendImage(photo);
  ASSERT_EQ(decoder.TotalDecodes(), 1);
  const TThumbnailCache cache(options);
  const QString kept = cache.PathOf(photo.toStdString());
  EXPECT_TRUE(kept.startsWith(cacheDir.path() + "/large/"));
  const QString md5 = QCryptographicHash::hash(("file://" + photo).toUtf8(), QCryptographicHash::Md5).toHex();
  EXPECT_EQ(QFileInfo(kept).fileName(), md5 + ".png");
  const QImage png(kept, "png");
  EXPECT_EQ(png.text("Thumb::URI"), "file://" + photo);
  EXPECT_EQ(png.text("Thumb::MTime").toLongLong(), QFileInfo(photo).lastModified().toSecsSinceEpoch());

  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "file changed" : "file unchanged");
    if (changed) {
      QFile f(photo);
      ASSERT_TRUE(f.open(QIODevice::ReadWrite));
      ASSERT_TRUE(
          f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    const int before = decoder.TotalDecodes();
    TZidorErMView next;
    next.SetLoader(decoder.Loader());
    next.SetWorkerThreads(0);
    next.SetThumbnailCache(options);
    next.AppendImage(photo);
    EXPECT_EQ(decoder.TotalDecodes(), before + (changed ? 1 : 0));
    EXPECT_EQ(next.ImageSourceType(0), iestDefault);
    EXPECT_EQ(next.MIO().Params(0)->Width, 300);  // the size the cache recorded
    EXPECT_FALSE(next.model()->index(0, 0).data(Qt::DecorationRole).value<QImage>().isNull());
  }
  // A thumbnail made upright is not taken for a strip that shows pictures as stored.
  {
    const int before = decoder.TotalDecodes();
    TZidorErMView asStored;
    asStored.SetLoader(decoder.Loader());
    asStored.SetWorkerThreads(0);
    asStored.EnableAdjustOrientation = false;
    asStored.SetThumbnailCache({true, false, cacheDir.path()});
    asStored.AppendImage(photo);
    EXPECT_EQ(decoder.TotalDecodes(), before + 1);
  }
  // Writing can be turned off; reading alone still takes what is there.
  QFile::remove(kept);
  TZidorErMView readOnly;
  readOnly.SetLoader(decoder.Loader());
  readOnly.SetWorkerThreads(0);
  readOnly.SetThumbnailCache({true, false, cacheDir.path()});
  readOnly.AppendImage(photo);
  EXPECT_FALSE(QFileInfo::exists(kept));
  // With workers the thumbnail is written beside the decodes, and there once the strip has gone.
  {
    TZidorErMView threaded;
    threaded.SetLoader(decoder.Loader());
    threaded.SetWorkerThreads(2);
    threaded.SetThumbnailCache(options);
    threaded.PrefetchImages({photo});
    threaded.AppendImage(photo);
  }
  EXPECT_TRUE(QFileInfo::exists(kept));
}

TEST_F(Strip, ClearAndDestructionWhileDecodesRun) {
  const QString file = Image("slow.gif", {8, 8, 8, 3, 30});
  decoder.Delay = std::chrono::milliseconds(5);
  auto other = std::make_unique<TZidorErMView>();
  other->SetLoader(decoder.Loader());
  other->SetWorkerThreads(4);
  other->resize(241, 2000);
  for (int i = 0; i < 30; ++i) other->AppendImage(file + QString("::%1").arg(i));
  other->show();
  other->DecodeVisibleEntries();
  other->Clear();  // results of removed entries are dropped
  EXPECT_EQ(other->ImageCount(), 0);
  for (int i = 0; i < 30; ++i) other->AppendImage(file + QString("::%1").arg(i));
  other->DecodeVisibleEntries();
  other.reset();  // waits for its workers
  QCoreApplication::processEvents();
  SUCCEED();
}

// A TIFF of `pages` grey pages of w x h, uncompressed, little-endian.
void WriteTiffPages(const QString& path, int pages, int w, int h) {
  QByteArray f("II*\0", 4);
  auto u16 = [&](int v) { f.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
  auto u32 = [&](uint32_t v) { u16(int(v & 0xFFFF)), u16(int(v >> 16)); };
  u32(8);
  for (int p = 0; p < pages; ++p) {
    const uint32_t dataAt = uint32_t(f.size()) + 2 + 8 * 12 + 4;
    const uint32_t next = p == pages - 1 ? 0 : dataAt + uint32_t(w * h);
    const uint32_t tags[8][4] = {{256, 3, 1, uint32_t(w)}, {257, 3, 1, uint32_t(h)},
                                 {258, 3, 1, 8},           {259, 3, 1, 1},
                                 {262, 3, 1, 1},           {273, 4, 1, dataAt},
                                 {278, 3, 1, uint32_t(h)}, {279, 4, 1, uint32_t(w * h)}};
    u16(8);
    for (const auto& t : tags) {
      u16(int(t[0]));
      u16(int(t[1]));
      u32(t[2]);
      u32(t[3]);
    }
    u32(next);
    f.append(QByteArray(w * h, char(40 * p)));
  }
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(f);
}

// Per-file components follow their file: frames are decoded as the format the content says (the counter's
// answer), a file replaced under the same name is read again, and Clear lets go of them and of open videos.
TEST(StripFiles, FramesFollowTheFileTheyComeFrom) {
  QTemporaryDir dir;
  TZidorErMView strip;
  strip.SetWorkerThreads(0);
  auto frameWidths = [&](const QString& file, int frames) {
    std::vector<int> widths;
    for (int i = 0; i < frames; ++i) {
      const int idx = strip.AppendImage(file + QString("::%1").arg(i));
      widths.push_back(strip.ObtainImageNow(idx) ? strip.MIO().Params(idx)->Width : -1);
    }
    return widths;
  };

  const QString tiff = dir.filePath("scan.jpg");  // a TIFF saved under a JPEG name
  WriteTiffPages(tiff, 3, 24, 16);
  ASSERT_EQ(StripCountFrames(tiff.toStdString()), 3);
  EXPECT_EQ(frameWidths(tiff, 3), (std::vector<int>{24, 24, 24}));

  const QString clip = dir.filePath("clip.mkv");
  testing::ClipOptions small;
  small.frames = 4;
  testing::WriteClip(clip.toStdString(), small);
  EXPECT_EQ(frameWidths(clip, 2), (std::vector<int>{16, 16}));
  // Replaced while the strip still shows it: the frames not yet decoded come from the new file.
  testing::ClipOptions wide = small;
  wide.width = 48;
  testing::WriteClip(clip.toStdString(), wide);
  EXPECT_EQ(frameWidths(clip, 2), (std::vector<int>{48, 48}));
  EXPECT_EQ(strip.PerFileIOCount(), 2);
  const int fds = int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
  strip.Clear();
  EXPECT_EQ(strip.PerFileIOCount(), 0);
  EXPECT_LT(int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()),
            fds);  // the video closed
}

// The strip keeps a GIF frame's delay as the file gives it: 0 stays 0 (no stand-in of its own).
TEST(StripFiles, GifFramesKeepTheirOwnDelays) {
  QTemporaryDir dir;
  const QString path = dir.filePath("anim.gif");
  QByteArray gif("GIF89a", 6);
  gif.append("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1x1, a two-colour table
  gif.append("\x00\x00\x00\xff\xff\xff", 6);      // black, white
  for (const int delay : {0, 5, 0}) {             // hundredths
    gif.append("\x21\xf9\x04\x00", 4).append(char(delay)).append("\x00\x00\x00", 3);
    gif.append("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    gif.append("\x02\x02\x44\x01\x00", 5);  // clear, index 0, end
  }
  gif.append(';');
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(gif);
  out.close();
  TZidorErMView strip;
  strip.SetWorkerThreads(0);
  for (int i = 0; i < 3; ++i) {
    strip.AppendImage(path + QString("::%1").arg(i));
    ASSERT_TRUE(strip.ObtainImageNow(i)) << i;
  }
  EXPECT_EQ(strip.ImageDelayTime(0), 0);
  EXPECT_EQ(strip.ImageDelayTime(1), 50);
  EXPECT_EQ(strip.ImageDelayTime(2), 0);
  TFileStream stream(path.toStdString());
  TZidorErMView composed;
  ASSERT_TRUE(composed.MIO().LoadFromStreamGIF(stream));
  ASSERT_EQ(composed.ImageCount(), 3);
  EXPECT_EQ(composed.ImageDelayTime(0), 0);
  EXPECT_EQ(composed.ImageDelayTime(2), 0);
}

}  // namespace
}  // namespace lightbox
