#include "widgets/view_geometry.h"

#include <gtest/gtest.h>

namespace lightbox {
namespace {

TEST(ViewGeometry, FitTable) {
  struct Case {
    int iw, ih, vw, vh;
    bool stretch;
    double zoom, x, y;  // expected zoom and image position
  };
  const Case cases[] = {
      {100, 50, 400, 400, true, 4.0, 0, 100},     // small image enlarged to the width
      {100, 50, 400, 400, false, 1.0, 150, 175},  // kept at 1:1 and centred
      {800, 400, 400, 400, false, 0.5, 0, 100},   // large image shrunk either way
      {800, 400, 400, 400, true, 0.5, 0, 100},
      {300, 900, 600, 300, true, 1.0 / 3, 250, 0},            // tall image fits the height
      {400, 400, 400, 400, true, 1.0, 0, 0},                  // exact fit
      {1, 100000, 500, 500, true, 1.0 / 64, 249.9921875, 0},  // clamped at the minimum zoom
  };
  for (const Case& c : cases) {
    TViewGeometry g;
    g.SetViewSize(c.vw, c.vh);
    g.SetImageSize(c.iw, c.ih);
    g.Fit(c.stretch);
    SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " in " << c.vw << "x" << c.vh);
    EXPECT_DOUBLE_EQ(g.Zoom(), c.zoom);
    EXPECT_NEAR(g.OffsetX(), c.x, 1e-9);
    if (c.ih * c.zoom <= c.vh)
      EXPECT_NEAR(g.OffsetY(), (c.vh - c.ih * c.zoom) / 2, 1e-9);
    else
      EXPECT_LE(g.OffsetY(), 0.0);
  }
}

TEST(ViewGeometry, ZoomKeepsThePointUnderTheCursor) {
  TViewGeometry g;
  g.SetViewSize(400, 300);
  g.SetImageSize(1000, 1000);
  g.Fit(true);  // 0.3
  g.ZoomAt(4.0, 100, 200);
  // The image point that was under (100, 200) is still there (x not clamped at 1.2 zoom).
  EXPECT_DOUBLE_EQ(g.Zoom(), 1.2);
  const double ix = (100 - 50.0) / 0.3;  // fitted image starts at x = 50
  EXPECT_NEAR(g.OffsetX() + ix * g.Zoom(), 100, 1e-9);
  EXPECT_NEAR(g.OffsetY() + (200 / 0.3) * g.Zoom(), 200, 1e-9);
  // Limits hold however far the wheel turns.
  for (int i = 0; i < 100; ++i) g.ZoomAt(2.0, 0, 0);
  EXPECT_DOUBLE_EQ(g.Zoom(), TViewGeometry::kMaxZoom);
  EXPECT_DOUBLE_EQ(TViewGeometry::kMaxZoom, 32.0);  // 3200 %
  for (int i = 0; i < 100; ++i) g.ZoomAt(0.5, 0, 0);
  EXPECT_DOUBLE_EQ(g.Zoom(), 0.3 / 4);  // a quarter of the fitted zoom
  g.ZoomAt(0, 0, 0);                    // ignored, not a zero zoom
  EXPECT_DOUBLE_EQ(g.Zoom(), 0.3 / 4);
  // A small image can always be shown at 100 %.
  g.SetImageSize(10, 10);
  g.Fit(true);
  for (int i = 0; i < 100; ++i) g.ZoomAt(0.5, 0, 0);
  EXPECT_DOUBLE_EQ(g.Zoom(), 1.0);
}

TEST(ViewGeometry, PanStaysWithinTheImageAndVisibleRectsMatch) {
  TViewGeometry g;
  g.SetViewSize(200, 100);
  g.SetImageSize(400, 400);
  g.SetZoom(1.0);
  EXPECT_TRUE(g.CanPan());
  g.PanBy(1000, 1000);  // cannot pull the image past its top-left corner
  EXPECT_EQ(g.OffsetX(), 0);
  EXPECT_EQ(g.OffsetY(), 0);
  g.PanBy(-1000, -1000);  // nor past its bottom-right corner
  EXPECT_EQ(g.OffsetX(), -200);
  EXPECT_EQ(g.OffsetY(), -300);
  const TViewRect src = g.VisibleSource(), dst = g.VisibleTarget();
  EXPECT_DOUBLE_EQ(src.X, 200);
  EXPECT_DOUBLE_EQ(src.Y, 300);
  EXPECT_DOUBLE_EQ(src.W, 200);
  EXPECT_DOUBLE_EQ(src.H, 100);
  EXPECT_DOUBLE_EQ(dst.W, 200);
  EXPECT_DOUBLE_EQ(dst.H, 100);
  // A fitted image does not move.
  g.Fit(false);
  EXPECT_FALSE(g.CanPan());
  const double x = g.OffsetX();
  g.PanBy(30, 0);
  EXPECT_EQ(g.OffsetX(), x);
}

TEST(ViewGeometry, EmptyImageOrViewIsHarmless) {
  TViewGeometry g;
  g.Fit(true);
  EXPECT_EQ(g.VisibleSource().W, 0);
  g.SetImageSize(10, 10);
  g.Fit(true);  // no view yet
  EXPECT_EQ(g.Zoom(), 1.0);
  g.SetViewSize(-5, -5);
  EXPECT_EQ(g.VisibleTarget().W, 0);
}

}  // namespace
}  // namespace lightbox
