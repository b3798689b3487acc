// Zoom and pan geometry of the viewer, free of widgets so it can be tested with tables.
//
// The image is drawn at view position (OffsetX, OffsetY) scaled by Zoom. On an axis where the scaled image is
// smaller than the view it is centred; otherwise it is kept covering the view (no empty margin on a side).
#pragma once

namespace lightbox {

struct TViewRect {
  double X = 0, Y = 0, W = 0, H = 0;
};

class TViewGeometry {
 public:
  // Absolute limits (3200 % at most); zooming by hand also stops at a quarter of the fitted zoom.
  static constexpr double kMinZoom = 1.0 / 64;
  static constexpr double kMaxZoom = 32.0;

  // In view units: at a device pixel ratio above 1 an image pixel is smaller than a view unit.
  void SetImageSize(double width, double height);
  // Keeps the image point under the view centre where it was.
  void SetViewSize(int width, int height);

  // Zoom so that the whole image fits; images smaller than the view are enlarged only with stretchSmall.
  void Fit(bool stretchSmall);
  // Multiplies the zoom by factor, keeping the image point under the view point (x, y) in place.
  void ZoomAt(double factor, double x, double y);
  void SetZoom(double zoom);
  void PanBy(double dx, double dy);

  double Zoom() const { return zoom_; }
  // The zoom at which the whole image fits the view (1 without an image).
  double FitZoom() const;
  // The smallest zoom reachable by hand: a quarter of the fitted zoom, but never above 100 %.
  double MinZoom() const;
  double OffsetX() const { return offsetX_; }
  double OffsetY() const { return offsetY_; }
  bool HasImage() const { return imageW_ > 0 && imageH_ > 0; }
  // Where the whole image lies in view coordinates.
  TViewRect ImageRect() const;
  // The part of the image (in image pixels) that is visible, and where it goes in the view.
  TViewRect VisibleSource() const;
  TViewRect VisibleTarget() const;
  // True when the image is larger than the view on some axis, i.e. panning moves it.
  bool CanPan() const;

 private:
  void Clamp();

  double imageW_ = 0, imageH_ = 0;
  int viewW_ = 0, viewH_ = 0;
  double zoom_ = 1.0;
  double offsetX_ = 0, offsetY_ = 0;
};

}  // namespace lightbox
