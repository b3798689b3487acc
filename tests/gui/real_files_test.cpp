// Drops of real files, decoded by the library's readers: the whole road from the drop to the viewer.
#include <gtest/gtest.h>

#include <QTest>
#include <vector>

#include "app/form1.h"
#include "gui_support.h"
#include "streams/streams.h"
#include "widgets/error_display.h"
#include "widgets/frame_player.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

using testing::MultiPageTiff;
using testing::Put16;
using testing::Put32;

QByteArray Pnm(const char* magic, int w, int h, const QByteArray& pixels) {
  QByteArray out = QByteArray(magic) + "\n" + QByteArray::number(w) + " " + QByteArray::number(h) + "\n";
  if (QByteArray(magic) != "P4") out += "255\n";
  return out + pixels;
}

// A GIF of `frames` 1 x 1 frames (palette index 0, 1, 0, ...).
QByteArray TinyGif(int frames) {
  QByteArray b("GIF89a");
  Put16(b, 1);
  Put16(b, 1);
  b.append(char(0x80));  // global colour table of 2 entries
  b.append('\0');
  b.append('\0');
  b.append(QByteArray("\xFF\x00\x00\x00\x00\xFF", 6));
  for (int i = 0; i < frames; ++i) {
    b.append(QByteArray("\x21\xF9\x04\x00\x05\x00\x00\x00", 8));  // 50 ms
    b.append(',');
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, 1);
    b.append('\0');
    b.append(char(2));  // LZW minimum code size
    // clear (4), index, end (5) in 3-bit codes
    const int idx = i % 2;
    const int bits = 4 | (idx << 3) | (5 << 6);
    b.append(char(2));
    b.append(char(bits & 0xFF));
    b.append(char(bits >> 8));
    b.append('\0');
  }
  b.append(';');
  return b;
}

// A 2 x 1 bitmap of 32 bits with an alpha mask: left pixel transparent red, right pixel opaque green.
QByteArray Bmp32WithAlpha() {
  QByteArray info;
  Put32(info, 108);
  Put32(info, 2);
  Put32(info, 1);
  Put16(info, 1);
  Put16(info, 32);
  Put32(info, 3);  // bit fields
  Put32(info, 8);
  Put32(info, 2835);
  Put32(info, 2835);
  Put32(info, 0);
  Put32(info, 0);
  Put32(info, 0x00FF0000);
  Put32(info, 0x0000FF00);
  Put32(info, 0x000000FF);
  Put32(info, 0xFF000000);
  info.append(QByteArray(108 - info.size(), '\0'));
  QByteArray pixels("\x00\x00\xFF\x00\x00\xFF\x00\xFF", 8);
  QByteArray b("BM");
  Put32(b, quint32(14 + info.size() + pixels.size()));
  Put32(b, 0);
  Put32(b, quint32(14 + info.size()));
  return b + info + pixels;
}

class RealFiles : public ::testing::Test {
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
  QString File(const QString& name, const QByteArray& bytes) { return testing::WriteFile(dir, name, bytes); }
  void Drop(const QStringList& paths) { testing::DropFiles(form.ZidorErMView1->viewport(), paths); }
  QRgb ViewerPixel() { return form.ZidorErView1->DisplayedImage().pixel(0, 0); }

  QTemporaryDir dir;
  TForm1 form;
  QStringList messages, errors;
  TErrorSink oldSink;
};

TEST_F(RealFiles, SingleImagesOfSeveralDepths) {
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* label;
    QRgb pixel;
  };
  const Case cases[] = {
      {"rgb.ppm", Pnm("P6", 4, 2, QByteArray(24, '\x00').replace(0, 3, "\xC8\x64\x0A")), "RGB24-Bit",
       qRgb(200, 100, 10)},
      {"grey.pgm", Pnm("P5", 4, 2, QByteArray(8, '\x50')), "RGB8-Bit", qRgb(0x50, 0x50, 0x50)},
      {"mono.pbm", Pnm("P4", 4, 2, QByteArray(2, '\x00')), "RGB1-Bit",
       qRgb(255, 255, 255)},  // 0 = white in PBM
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop({File(c.name, c.bytes)});
    ++n;
    ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
    ASSERT_EQ(form.ZidorErMView1->ImageCount(), n);
    EXPECT_EQ(form.PanelText(0), dir.path());
    EXPECT_EQ(form.PanelText(1), c.name);
    EXPECT_EQ(form.PanelText(3), QString("Image: %1").arg(n));
    EXPECT_EQ(form.PanelText(4), "4 x 2");
    EXPECT_EQ(form.PanelText(5), c.label);
    EXPECT_EQ(ViewerPixel(), c.pixel);
  }
}

TEST_F(RealFiles, TransparentBitmapIsRGBA32WithItsAlphaShown) {
  Drop({File("alpha.bmp", Bmp32WithAlpha())});
  ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
  EXPECT_EQ(form.PanelText(5), "RGBA32-Bit");
  const QImage& shown = form.ZidorErView1->DisplayedImage();
  ASSERT_TRUE(shown.hasAlphaChannel());
  EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);
  EXPECT_EQ(shown.pixel(1, 0), qRgba(0, 255, 0, 255));
}

TEST_F(RealFiles, FourPageTiffShowsOneThumbnailPerPage) {
  const QString tif = File("pages.tif", MultiPageTiff({10, 20, 30, 40}));
  Drop({File("a.pgm", Pnm("P5", 2, 2, QByteArray(4, 'a')))});
  Drop({tif});
  ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 4);
  EXPECT_EQ(form.PanelText(2), "Frames: 4");
  EXPECT_EQ(form.PanelText(3), "Frame: 1");
  EXPECT_EQ(form.PanelText(4), "10 x 10");
  EXPECT_EQ(form.ZidorErMView1->ImageInfoText(3), "Frame: 4");
  // Picking page 3 decodes that page, not another.
  form.ZidorErMView1ImageSelect(form.ZidorErMView1, 2);
  EXPECT_EQ(form.PanelText(3), "Frame: 3");
  EXPECT_EQ(form.PanelText(4), "30 x 10");
  EXPECT_EQ(form.ZidorErView1->DisplayedImage().width(), 30);
  EXPECT_EQ(ViewerPixel(), qRgb(80, 80, 80));
  const TIOParams* p = form.ZidorErMView1->MIO().Params(2);
  EXPECT_EQ(p->Filename, tif.toStdString());
  EXPECT_EQ(p->ImageIndex(), 2);
  // The rest fill in from the strip's workers.
  form.ZidorErMView1->DecodeVisibleEntries();
  form.ZidorErMView1->WaitForDecodes();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(form.ZidorErMView1->ImageHasPicture(i)) << i;
  EXPECT_EQ(form.ZidorErMView1->MIO().Params(3)->Width, 40);
}

TEST_F(RealFiles, AnimatedGifShowsItsFrames) {
  Drop({File("blink.gif", TinyGif(3))});
  ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 3);
  EXPECT_EQ(form.PanelText(2), "Frames: 3");
  EXPECT_EQ(form.PanelText(4), "1 x 1");
  form.ZidorErMView1ImageSelect(form.ZidorErMView1, 1);
  EXPECT_EQ(form.PanelText(3), "Frame: 2");
  EXPECT_EQ(ViewerPixel() | 0xFF000000u, qRgb(0, 0, 255));  // frame 2 shows palette entry 1
  EXPECT_EQ(form.ZidorErMView1->ImageDelayTime(1), 50);
}

// A real GIF plays in the viewer through its composed frames, as fast as its delays say.
TEST_F(RealFiles, AnimatedGifPlaysInTheViewer) {
  Drop({File("blink.gif", TinyGif(3))});
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 3);
  QList<QRgb> seen;
  QObject::connect(form.Player1, &TFramePlayer::FrameShown, [&] { seen << (ViewerPixel() | 0xFF000000u); });
  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 3, 5000);  // 50 ms a frame
  EXPECT_EQ(seen.mid(0, 3), QList<QRgb>({qRgb(0, 0, 255), qRgb(255, 0, 0), qRgb(255, 0, 0)}));
  form.TogglePlayback();
  EXPECT_FALSE(form.Playing());
}

// An animated PNG's frames carry their own delays, and it plays like any animation.
TEST_F(RealFiles, AnimatedPngPlaysWithItsFramesDelays) {
  Drop({LB_SOURCE_DIR "/src/formats/png/fixtures/apng-blend-dispose.png"});
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 7);
  const int delays[] = {100, 200, 30, 333, 0, 140, 1000};
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(form.ZidorErMView1->ObtainImageNow(i)) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(form.ZidorErMView1->ImageDelayTime(i), delays[i]) << i;
  QList<int> seen;
  QObject::connect(form.Player1, &TFramePlayer::FrameShown, [&](int entry) { seen << entry; });
  form.TogglePlayback();
  ASSERT_TRUE(form.Playing());
  QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 3, 5000);
  EXPECT_EQ(seen.mid(0, 3), QList<int>({1, 2, 3}));
  form.TogglePlayback();
}

// A video plays at its frame rate, through the file's own component: dropped alone (one entry a frame) and
// dropped with another file (inside its one entry).
TEST_F(RealFiles, VideoFramesPlayAtTheirRate) {
  const QString clip = LB_SOURCE_DIR "/src/formats/video/testdata/clip.mp4";  // 20 frames at 10 a second
  const QString still = File("still.ppm", Pnm("P6", 2, 2, QByteArray(12, 'a')));
  for (const QStringList& drop : {QStringList{clip}, QStringList{clip, still}}) {
    form.Clear1Click(&form);
    Drop(drop);
    ASSERT_TRUE(messages.isEmpty()) << messages.join(",").toStdString();
    ASSERT_EQ(form.ZidorErMView1->ImageCount(), drop.size() == 1 ? 20 : 2);
    form.SelectAt(0);
    QList<int> frames;
    QObject::connect(form.Player1, &TFramePlayer::FrameShown, [&](int, int frame) { frames << frame; });
    form.TogglePlayback();
    ASSERT_TRUE(form.Playing()) << drop.size();
    EXPECT_EQ(form.Player1->InsideOneEntry(), drop.size() == 2);
    EXPECT_EQ(form.Player1->CurrentDelayMs(), 100);
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 2, 5000);
    EXPECT_EQ(frames.mid(0, 2), QList<int>({1, 2}));
    EXPECT_EQ(form.Player1->CurrentDelayMs(), 100);
    form.TogglePlayback();
    QObject::disconnect(form.Player1, &TFramePlayer::FrameShown, nullptr, nullptr);
  }
}

TEST_F(RealFiles, LongGifFramesAreRightInAnyOrder) {
  const QString gif = File("long.gif", TinyGif(100));
  Drop({gif});
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 100);
  TZidorErMView& strip = *form.ZidorErMView1;
  strip.SetWorkerThreads(0);
  TIEBitmap b;
  // Odd frames show palette entry 1 (blue), even ones entry 0 (red); asked out of order, past the run
  // composed at once, and once more after the strip was refilled.
  for (int round = 0; round < 2; ++round) {
    for (int i : {99, 0, 64, 33, 98, 1}) {
      strip.CopyToIEBitmap(i, b, false);
      ASSERT_FALSE(b.IsEmpty()) << i;
      EXPECT_EQ(b.Pixels(0, 0), i % 2 ? CreateRGB(0, 0, 255) : CreateRGB(255, 0, 0)) << "frame " << i;
      EXPECT_EQ(strip.MIO().Params(i)->ImageIndex(), i);
      EXPECT_EQ(strip.MIO().Params(i)->Filename, gif.toStdString());
    }
    Drop({gif});
  }
}

TEST_F(RealFiles, ComposedGifFramesFromAStream) {
  Drop({File("a.pgm", Pnm("P5", 2, 2, QByteArray(4, 'a')))});
  const QByteArray bytes = TinyGif(3);
  TMemoryStream stream(bytes.constData(), size_t(bytes.size()));
  TZidorErMView& strip = *form.ZidorErMView1;
  ASSERT_TRUE(strip.MIO().LoadFromStreamGIF(stream));
  ASSERT_EQ(strip.ImageCount(), 4);
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(strip.ImageHasPicture(i));
    EXPECT_EQ(strip.ImageDelayTime(i), 50);
    EXPECT_EQ(strip.MIO().Params(i)->FileType, 2);
    EXPECT_EQ(strip.MIO().Params(i)->ImageIndex(), i);
  }
  TMemoryStream junk("GIF89a junk", 11);
  EXPECT_FALSE(strip.MIO().LoadFromStreamGIF(junk));
  EXPECT_TRUE(strip.MIO().Aborting);
  EXPECT_EQ(strip.ImageCount(), 4);
}

TEST_F(RealFiles, ThreeFilesOntoTwoAndABrokenOne) {
  Drop({File("o1.pgm", Pnm("P5", 1, 1, "a")), File("o2.pgm", Pnm("P5", 1, 1, "b"))});
  Drop({File("n1.ppm", Pnm("P6", 3, 1, QByteArray(9, 'x'))), File("n2.pgm", Pnm("P5", 2, 1, "cd")),
        File("n3.pgm", Pnm("P5", 1, 1, "e"))});
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 5);
  EXPECT_EQ(form.PanelText(1), "n1.ppm");
  EXPECT_EQ(form.PanelText(2), "Images: 5");
  EXPECT_EQ(form.PanelText(4), "3 x 1");
  EXPECT_EQ(form.ZidorErMView1->ImageBottomText(2), "n3.pgm");
  EXPECT_EQ(form.ZidorErMView1->ImageBottomText(3), "o1.pgm");

  // Named as a bitmap, so it is counted as one image, but not one: the reader refuses it.
  Drop({File("fake.bmp", "this is not a bitmap at all")});
  ASSERT_EQ(messages, QStringList({"Error Opening Image"}));
  ASSERT_EQ(form.ZidorErMView1->ImageCount(), 6);
  EXPECT_EQ(form.ZidorErMView1->ImageSourceType(5), iestFileIcon);
  EXPECT_FALSE(form.ZidorErMView1->ImageWrongReason(5).isEmpty());
  EXPECT_EQ(form.PanelText(1), "n1.ppm");  // the panels stay as they were
}

}  // namespace
}  // namespace lightbox
