// Drops of PDF documents, archives, videos and multi-image WebP, JPEG XL and HEIF files, decoded by the
// platform services: one thumbnail per page, image entry or frame.
#include <gtest/gtest.h>

#include <QFile>
#include <QTest>

#include "app/form1.h"
#include "gui_support.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "widgets/error_display.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

QString Source(const char* path) {
  return QString(LB_SOURCE_DIR) + "/" + path;
}

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    form.SetMessageSink([this](const QString& c, const QString&) { messages << c; });
    oldSink = SetApplicationErrorSink([this](const QString& m) { errors << m; });
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  }
  void TearDown() override {
    SetApplicationErrorSink(oldSink);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
  }
  // A copy in the test's folder, so that the status bar's folder is known.
  QString Copy(const char* path, const QString& as) {
    const QString to = dir.path() + "/" + as;
    EXPECT_TRUE(QFile::copy(Source(path), to));
    return to;
  }
  void Drop(const QStringList& paths) { testing::DropFiles(strip().viewport(), paths); }
  TZidorErMView& strip() { return *form.ZidorErMView1; }

  QTemporaryDir dir;
  TForm1 form;
  QStringList messages, errors;
  TErrorSink oldSink;
};

TEST_F(Documents, PdfArchiveVideoAndAnimationsShowOneThumbnailPerPageEntryOrFrame) {
  struct Case {
    const char* fixture;
    const char* name;
    int frames;
    QSize first;  // size of frame 1
    int pick;     // a frame to select
    QSize picked;
    int delayMs;  // of the picked frame (-1: not checked here)
  };
  const Case cases[] = {
      {"src/formats/pdf/testdata/pages.pdf", "pages.pdf", 3, {200, 300}, 1, {300, 200}, 0},
      {"src/io/testdata/archive/pics.zip", "pics.cbz", 4, {6, 4}, 3, {4, 4}, 0},
      {"src/formats/video/testdata/clip.mp4", "clip.mp4", 20, {64, 48}, 13, {64, 48}, 100},
      {"src/formats/webp/fixtures/animated.webp", "animated.webp", 3, {16, 16}, 2, {16, 16}, 300},
      {"src/formats/jxl/fixtures/animated.jxl", "animated.jxl", 3, {8, 8}, 1, {8, 8}, 200},
      {"src/formats/heif/fixtures/two.heic", "two.heic", 2, {24, 16}, 1, {8, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop({Copy(c.fixture, c.name)});
    ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
    ASSERT_EQ(strip().ImageCount(), c.frames);
    EXPECT_EQ(form.PanelText(1), c.name);
    // Archive entries are captioned with their own names too.
    if (QString(c.name) == "pics.cbz") {
      EXPECT_EQ(strip().ImageBottomText(0), "pics.cbz: red.png");
      EXPECT_EQ(strip().ImageBottomText(1), "pics.cbz: sub/blue.bmp");
    } else {
      EXPECT_EQ(strip().ImageBottomText(0), c.name);
    }
    EXPECT_EQ(form.PanelText(2), QString("Frames: %1").arg(c.frames));
    EXPECT_EQ(form.PanelText(4), QString("%1 x %2").arg(c.first.width()).arg(c.first.height()));
    form.ZidorErMView1ImageSelect(form.ZidorErMView1, c.pick);
    EXPECT_EQ(form.PanelText(3), QString("Frame: %1").arg(c.pick + 1));
    EXPECT_EQ(form.ZidorErView1->DisplayedImage().size(), c.picked);
    if (c.delayMs >= 0) {
      EXPECT_EQ(strip().ImageDelayTime(c.pick), c.delayMs);
    }
    // Every other frame decodes too (in the strip's order of asking, frames out of order for the video).
    strip().DecodeVisibleEntries();
    strip().WaitForDecodes();
    for (int i = c.frames - 1; i >= 0; --i) {
      TIEBitmap b;
      strip().CopyToIEBitmap(i, b, false);
      EXPECT_FALSE(b.IsEmpty()) << i;
      EXPECT_TRUE(strip().ImageWrongReason(i).isEmpty())
          << i << ": " << strip().ImageWrongReason(i).toStdString();
    }
  }
}

TEST_F(Documents, JunkNamedLikeAVideoOrADocumentIsNotSupported) {
  for (const char* name : {"notes.mp4", "notes.zip"}) {
    messages.clear();
    Drop({testing::WriteFile(dir, name, "PK but only words, no moving pictures\n")});
    EXPECT_EQ(messages, QStringList{TForm1::kNoSupportedCaption}) << name;
  }
}

}  // namespace
}  // namespace lightbox
