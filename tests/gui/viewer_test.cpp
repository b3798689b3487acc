// The viewer: fit, zoom, pan and the checkerboard under transparent pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <QWheelEvent>
#include <cstring>

#include "gui_support.h"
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

}  // namespace
}  // namespace lightbox
