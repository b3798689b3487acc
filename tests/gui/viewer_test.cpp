// The viewer: fit, zoom, pan and the checkerboard under transparent pixels.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <cstring>

#include "gui_support.h"
#include "widgets/zidorer_mview.h"
#include "widgets/zidorer_view.h"

namespace lightbox {
namespace {

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    view.resize(400, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  void Show(int w, int h, uint8_t grey) {
    ASSERT_TRUE(view.IEBitmap().Allocate(w, h, ie24RGB));
    for (int y = 0; y < h; ++y) std::memset(view.IEBitmap().Scanline(y), grey, size_t(w) * 3);
    view.Update();
    view.Fit(true, 0);
  }
  TZidorErView view;
};

TEST_F(Viewer, FitEnlargesSmallImagesAndBlankEmpties) {
  Show(100, 50, 90);
  EXPECT_DOUBLE_EQ(view.Zoom(), 4.0);
  view.Fit(false);
  EXPECT_DOUBLE_EQ(view.Zoom(), 1.0);
  // A fitted view follows the window's size.
  view.Fit(true);
  view.resize(200, 400);
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(view.Zoom(), 2.0);
  view.Blank();
  EXPECT_TRUE(view.DisplayedImage().isNull());
  EXPECT_EQ(view.IO().Params.Width, 0);
  view.grab();  // painting an empty viewer is fine
}

TEST_F(Viewer, WheelZoomsAroundTheCursorAndDragPans) {
  Show(400, 400, 50);
  ASSERT_DOUBLE_EQ(view.Zoom(), 1.0);
  QWheelEvent wheel(QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &wheel);
  EXPECT_DOUBLE_EQ(view.Zoom(), 1.25);
  EXPECT_NEAR(view.Geometry().OffsetX(), 100 - 100 * 1.25, 1e-9);  // image point 100 stays under x = 100
  const double x0 = view.Geometry().OffsetX();
  EXPECT_EQ(view.cursor().shape(), Qt::OpenHandCursor);
  QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(200, 200));
  EXPECT_EQ(view.cursor().shape(), Qt::ClosedHandCursor);
  QMouseEvent move(QEvent::MouseMove, QPointF(230, 200), view.mapToGlobal(QPointF(230, 200)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &move);
  QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(230, 200));
  EXPECT_DOUBLE_EQ(view.Geometry().OffsetX(), std::min(0.0, x0 + 30));
  EXPECT_EQ(view.cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(Viewer, TransparentPixelsShowTheCheckerboard) {
  TIEBitmap& b = view.IEBitmap();
  ASSERT_TRUE(b.Allocate(100, 50, ie24RGB));
  for (int y = 0; y < 50; ++y) std::memset(b.Scanline(y), 0, 300);  // black
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < 50; ++y) {
    std::memset(a->Scanline(y), 0, 50);  // left half fully transparent
    std::memset(a->Scanline(y) + 50, 255, 50);
  }
  view.Update();
  view.Fit(true);
  const QImage shot = view.grab().toImage();
  // Left half: squares of two light colours, not black and not the plain background.
  std::set<QRgb> seen;
  for (int x = 10; x < 190; x += 3) seen.insert(shot.pixel(x, 200) | 0xFF000000u);
  EXPECT_GE(seen.size(), 2u);
  for (QRgb c : seen) EXPECT_GE(qGray(c), 190) << std::hex << c;
  EXPECT_EQ(shot.pixel(300, 200) | 0xFF000000u, qRgb(0, 0, 0));
  EXPECT_NE(shot.pixel(300, 50), shot.pixel(300, 200));  // outside the image: the background
}

// Zoomed out, a one-pixel checker shows as its mean grey, not as moire, at any zoom below 100 %.
TEST_F(Viewer, ZoomedOutViewsAverageFineDetail) {
  TIEBitmap& b = view.IEBitmap();
  ASSERT_TRUE(b.Allocate(3001, 2999, ie8g));
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.Scanline(y)[x] = (x + y) % 2 ? 255 : 0;
  view.Update();
  for (double zoom : {0.75, 0.3, 0.1337}) {
    SCOPED_TRACE(zoom);
    view.SetZoom(zoom);
    const QImage shot = view.grab().toImage();
    int off = 0, seen = 0;
    for (int y = 20; y < 340; y += 7)
      for (int x = 20; x < 380; x += 5) {
        ++seen;
        off += std::abs(qGray(shot.pixel(x, y)) - 128) > 40;  // sampling is off by up to 128
      }
    EXPECT_EQ(off, 0) << "of " << seen;
  }
}

// A picture over the full-view limit is held as an overview, but 100 % still shows every pixel of the bitmap
// (drawn in tiles from it), and the label tells the truth at every zoom.
TEST_F(Viewer, BigPicturesAreTrueAtOneToOne) {
  view.SetFullViewPixelLimit(20000);
  TIEBitmap& b = view.IEBitmap();
  ASSERT_TRUE(b.Allocate(1300, 400, ie24RGB));  // three tiles wide
  auto colour = [](int x, int y) { return (x + y) % 2 ? 255 : 0; };
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 1300; ++x) std::memset(b.Scanline(y) + 3 * x, colour(x, y), 3);
  std::memcpy(b.Scanline(201) + 3 * 651, "\x00\x00\xff", 3);  // one red pixel
  view.Update();
  view.Fit(true);
  EXPECT_LT(view.DisplayedImage().width(), 1300);  // held reduced
  EXPECT_EQ(view.ZoomText(), QString("%1 %").arg(qRound(400.0 / 1300 * 100)));
  view.ZoomActual();
  EXPECT_EQ(view.ZoomText(), "100 %");
  QImage shot = view.grab().toImage();
  // Image pixel (650 + dx, 200 + dy) sits under view pixel (200 + dx, 200 + dy).
  int wrong = 0;
  for (int vy = 0; vy < 400; vy += 3)
    for (int vx = 0; vx < 400; vx += 7) {
      const int x = vx + 450, y = vy;
      if ((x == 651 && y == 201) || (vx > 300 && vy > 350)) continue;  // the red pixel; the zoom label
      wrong += qGray(shot.pixel(vx, vy)) != colour(x, y);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(shot.pixel(201, 201) & 0xFFFFFF, 0xFF0000u);
  // 200 %: each pixel of the bitmap as 2 x 2.
  view.SetZoom(2.0);
  shot = view.grab().toImage();
  EXPECT_EQ(shot.pixel(202, 202) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(shot.pixel(203, 203) & 0xFFFFFF, 0xFF0000u);
  EXPECT_NE(shot.pixel(204, 202) & 0xFFFFFF, 0xFF0000u);

  // Turned and mirrored, 100 % is still drawn from the bitmap: every pixel where the turn puts it.
  view.SetZoom(1.0);
  struct Turn {
    const char* name;
    void (*apply)(TZidorErView&);
    // Shown pixel (sx, sy) of a 1300 x 400 picture comes from this bitmap pixel; where the red one goes.
    QPoint (*from)(int sx, int sy);
    QPoint red;
  } const turns[] = {
      {"right",
       [](TZidorErView& v) { v.RotateView(1); },
       [](int sx, int sy) { return QPoint(sy, 399 - sx); },
       {198, 651}},
      {"right, mirrored",
       [](TZidorErView& v) { v.FlipView(true); },
       [](int sx, int sy) { return QPoint(sy, sx); },
       {201, 651}},
      {"half, mirrored",
       [](TZidorErView& v) { v.RotateView(1); },
       [](int sx, int sy) { return QPoint(1299 - sx, sy); },
       {648, 201}},
  };
  for (const Turn& t : turns) {
    t.apply(view);
    ASSERT_EQ(view.ZoomText(), "100 %") << t.name;
    // Dragged so that the red pixel comes near the middle.
    const QPoint at(int(view.Geometry().OffsetX()) + t.red.x(), int(view.Geometry().OffsetY()) + t.red.y());
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(200, 200));
    QTest::mouseMove(&view, QPoint(200, 200) + QPoint(190, 170) - at);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(200, 200) + QPoint(190, 170) - at);
    shot = view.grab().toImage();
    const double ox = view.Geometry().OffsetX(), oy = view.Geometry().OffsetY();
    int wrong = 0, red = 0;
    for (int vy = 0; vy < 350; ++vy)
      for (int vx = 0; vx < 400; ++vx) {
        const QPoint b = t.from(vx - int(ox), vy - int(oy));
        if (b.x() < 0 || b.y() < 0 || b.x() >= 1300 || b.y() >= 400) continue;
        const QRgb c = shot.pixel(vx, vy) & 0xFFFFFF;
        if (b == QPoint(651, 201))
          red += c == 0xFF0000u;
        else
          wrong += qGray(c) != colour(b.x(), b.y());
      }
    EXPECT_EQ(wrong, 0) << t.name;
    EXPECT_EQ(red, 1) << t.name << " (offset " << ox << ", " << oy << ")";
  }
}

// At a device pixel ratio of 2, 100 % is one image pixel per device pixel, and thumbnails are made in
// device pixels so they stay sharp.
TEST(HiDpi, OneImagePixelPerDevicePixelAndSharpThumbnails) {
  if (qApp->devicePixelRatio() != 2.0) {
    // Run again on a screen of ratio 2.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "2");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=HiDpi.*"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString();
    return;
  }
  TZidorErView view;
  view.resize(300, 300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(view.IEBitmap().Allocate(100, 100, ie24RGB));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) std::memcpy(view.IEBitmap().Scanline(y) + 3 * x, "\x00\x00\xff", 3);  // red
  view.Update();
  view.ZoomActual();
  EXPECT_EQ(view.ZoomText(), "100 %");
  const QImage shot = view.grab().toImage();
  ASSERT_EQ(shot.width(), 600);
  auto red = [&](int x, int y) { return (shot.pixel(x, y) & 0xFFFFFF) == 0xFF0000; };
  EXPECT_TRUE(red(300, 300));
  EXPECT_TRUE(red(300 + 45, 300 - 45));
  EXPECT_FALSE(red(300 + 60, 300));  // 100 device pixels wide, not 200
  view.Fit(true);
  EXPECT_EQ(view.ZoomText(), "600 %");  // 600 device pixels for 100 image pixels

  QTemporaryDir dir;
  QImage photo(800, 600, QImage::Format_RGB32);
  photo.fill(Qt::darkGreen);
  ASSERT_TRUE(photo.save(dir.filePath("p.bmp"), "BMP"));
  TZidorErMView strip;
  strip.SetWorkerThreads(0);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.AppendImage(dir.filePath("p.bmp"));
  const QImage thumb = strip.model()->index(0, 0).data(Qt::DecorationRole).value<QImage>();
  EXPECT_EQ(thumb.size(), QSize(400, 300));
  EXPECT_EQ(thumb.devicePixelRatio(), 2.0);
}

}  // namespace
}  // namespace lightbox
