/*
 * Keeps a zoom and an offset that map image points to view points as offset + point * zoom. The
 * setters change sizes, zoom or offset and end in Clamp, which centres or bounds each axis. The
 * rectangle queries derive from that clamped state, so they need no checks of their own beyond
 * emptiness.
 */
#include "widgets/view_geometry.h"

#include <algorithm>

namespace lightbox {

void TViewGeometry::SetImageSize(double width, double height) {
  imageW_ = std::max(0.0, width);
  imageH_ = std::max(0.0, height);
  Clamp();
}

void TViewGeometry::SetViewSize(int width, int height) {
  // The image point at the old centre stays at the new centre.
  const double cx = (viewW_ / 2.0 - offsetX_), cy = (viewH_ / 2.0 - offsetY_);
  viewW_ = std::max(0, width);
  viewH_ = std::max(0, height);
  offsetX_ = viewW_ / 2.0 - cx;
  offsetY_ = viewH_ / 2.0 - cy;
  Clamp();
}

void TViewGeometry::Fit(bool stretchSmall) {
  if (!HasImage() || viewW_ <= 0 || viewH_ <= 0) {
    zoom_ = 1.0;
    offsetX_ = offsetY_ = 0;
    Clamp();
    return;
  }
  double z = std::min(viewW_ / imageW_, viewH_ / imageH_);
  if (!stretchSmall) z = std::min(z, 1.0);
  // The lower limit can leave the image larger than the view: 1x100000 in 500x500 needs 0.005 but
  // gets 1/64.
  zoom_ = std::clamp(z, kMinZoom, kMaxZoom);
  Clamp();
}

double TViewGeometry::FitZoom() const {
  if (!HasImage() || viewW_ <= 0 || viewH_ <= 0) return 1.0;
  return std::min(viewW_ / imageW_, viewH_ / imageH_);
}

double TViewGeometry::MinZoom() const {
  // A fit of 0.3 gives 0.075; a fit of 8 gives 1, not 2.
  return std::clamp(std::min(FitZoom() / 4, 1.0), kMinZoom, kMaxZoom);
}

void TViewGeometry::SetZoom(double zoom) {
  ZoomAt(zoom / zoom_, viewW_ / 2.0, viewH_ / 2.0);
}

void TViewGeometry::ZoomAt(double factor, double x, double y) {
  // Written negated so that NaN is rejected too.
  if (!(factor > 0)) return;
  // A zoom already below MinZoom, say after the image size changed, becomes the lower bound
  // itself, so zooming out never enlarges.
  const double z = std::clamp(zoom_ * factor, std::min(MinZoom(), zoom_), kMaxZoom);
  // Needs the old zoom, so it comes before the assignment.
  const double ix = (x - offsetX_) / zoom_, iy = (y - offsetY_) / zoom_;
  zoom_ = z;
  offsetX_ = x - ix * zoom_;
  offsetY_ = y - iy * zoom_;
  Clamp();
}

void TViewGeometry::PanBy(double dx, double dy) {
  offsetX_ += dx;
  offsetY_ += dy;
  Clamp();
}

static double ClampAxis(double offset, double scaled, int view) {
  // Past this test view - scaled is negative, so the clamp bounds below are in order: 400 in 200
  // allows -200 to 0.
  if (scaled <= view) return (view - scaled) / 2.0;
  return std::clamp(offset, view - scaled, 0.0);
}

void TViewGeometry::Clamp() {
  offsetX_ = ClampAxis(offsetX_, imageW_ * zoom_, viewW_);
  offsetY_ = ClampAxis(offsetY_, imageH_ * zoom_, viewH_);
}

TViewRect TViewGeometry::ImageRect() const {
  return {offsetX_, offsetY_, imageW_ * zoom_, imageH_ * zoom_};
}

TViewRect TViewGeometry::VisibleTarget() const {
  const TViewRect r = ImageRect();
  const double x0 = std::max(0.0, r.X), y0 = std::max(0.0, r.Y);
  const double x1 = std::min(double(viewW_), r.X + r.W), y1 = std::min(double(viewH_), r.Y + r.H);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

TViewRect TViewGeometry::VisibleSource() const {
  const TViewRect t = VisibleTarget();
  if (t.W <= 0 || t.H <= 0) return {};
  return {(t.X - offsetX_) / zoom_, (t.Y - offsetY_) / zoom_, t.W / zoom_, t.H / zoom_};
}

bool TViewGeometry::CanPan() const {
  // Half a unit of slack absorbs rounding in a fitted zoom.
  return imageW_ * zoom_ > viewW_ + 0.5 || imageH_ * zoom_ > viewH_ + 0.5;
}

}  // namespace lightbox
