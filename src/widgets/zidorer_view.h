// TZidorErView: the image viewer. Shows IEBitmap fitted or zoomed, over a checkerboard where it is
// transparent; wheel and pinch zoom, drag to pan.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QTransform>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "widgets/view_geometry.h"

class QGestureEvent;

namespace lightbox {

class TZidorErView : public QWidget {
  Q_OBJECT

 public:
  // The viewer's I/O state: the parameters of the image shown.
  struct TViewIO {
    TIOParams Params;
  };

  explicit TZidorErView(QWidget* parent = nullptr);
  ~TZidorErView() override;

  TIEBitmap& IEBitmap() { return *bitmap_; }
  TViewIO& IO() { return io_; }

  // Takes the bitmap's current content for display and redraws.
  void Update();
  // The same for the next frame of what is shown (playback): zoom, place, turns and mirroring stay.
  void UpdateFrame();
  // Zooms so that the whole image fits; small images are enlarged when stretchSmall. Cropping is accepted for
  // compatibility and ignored (0 = no cropping).
  void Fit(bool stretchSmall, double cropping = 0);
  // Empties the viewer.
  void Blank();

  // Pictures with more pixels than this are held as an overview plus tiles of the bitmap made as they come
  // into view (default 2^28); takes effect at the next Update.
  void SetFullViewPixelLimit(int64_t pixels);

  void SetPanGestures(bool on);
  void SetZoomGestures(bool on);

  // For tests and the status of the view. Zoom is in image pixels per device pixel.
  const QImage& DisplayedImage() const { return image_; }
  const TViewGeometry& Geometry() const { return geometry_; }
  double Zoom() const { return geometry_.Zoom(); }
  void SetZoom(double zoom);
  // Keyboard zoom: in and out by a step about the centre, back to the fitted view, 100 %.
  void ZoomIn();
  void ZoomOut();
  void ZoomFit();
  void ZoomActual();
  // The zoom as the corner label shows it ("125 %"); empty without an image.
  QString ZoomText() const;
  // Turns the view (not the picture) by quarter turns clockwise, or mirrors it left to right or top to
  // bottom; a new picture (Update) is shown as it is. Quarter turns so far, and whether mirrored.
  void RotateView(int quarterTurns);
  void FlipView(bool leftToRight);
  int ViewTurns() const { return turns_; }
  // A line drawn under the picture, for a placeholder shown in place of a file that could not be read (why
  // it could not); empty: none. Cleared by Blank.
  void SetMessage(const QString& text);
  const QString& Message() const { return message_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  bool event(QEvent*) override;

 private:
  void HandleGesture(QGestureEvent* e);
  void ZoomBy(double factor, QPointF at);
  // Draws the visible part of the image below 100 %: the reduction level at most twice the zoom, area-scaled
  // to the zoom, so fine detail is averaged instead of sampled (moire).
  void PaintReduced(QPainter& p, double dpr, double zoom);
  // Draws the visible part of a big picture from the bitmap itself, in tiles converted when first seen.
  void PaintTiles(QPainter& p, double dpr);
  void MakeTiles(int ty, int tx0, int tx1);
  // Sizes the image in view units for the screen's device pixel ratio, so that 100 % is one image pixel per
  // device pixel; refits a fitted view when the ratio changed.
  void FollowPixelRatio(double dpr);
  void TakeBitmap(bool keepView);
  // image_ turned or mirrored by t: the overview and levels follow; tiles are drawn through the turn.
  void TransformShown(const QTransform& t);
  void ShownSizeFromBitmap();
  // From bitmap pixels to the pixels of the picture as shown (turned and mirrored).
  QTransform BitmapToShown() const;
  const QImage& Level(int k);

  std::unique_ptr<TIEBitmap> bitmap_;
  TViewIO io_;
  QImage image_;
  std::vector<QImage> levels_;  // image_ halved k times, made when first needed ([0] is image_)
  // The last reduced drawing, kept while zoom and position stay.
  struct TReduced {
    int Level = -1;
    QRect Source;
    QSize Size;
    QImage Image;
  } reduced_;
  QPixmap checker_;
  QString message_;
  double dpr_ = 1.0;
  int turns_ = 0;        // quarter turns of the view, 0-3
  QTransform viewTurn_;  // image_ from the bitmap: quarter turns and mirrors, no shift
  // A picture over the limit: image_ is its overview, reduced by overviewScale_. fullW_ x fullH_ is the
  // picture's size as shown (turned), bitmapW_ x bitmapH_ as stored.
  int64_t fullViewLimit_ = int64_t(1) << 28;
  int fullW_ = 0, fullH_ = 0;
  int bitmapW_ = 0, bitmapH_ = 0;
  double overviewScale_ = 1.0;
  static constexpr int kTile = 512;
  static constexpr size_t kMaxTiles = 96;  // 96 MB as ARGB
  struct TTile {
    QImage Image;
    uint64_t Used = 0;
  };
  std::map<std::pair<int, int>, TTile> tiles_;
  uint64_t tileClock_ = 0;
  TViewGeometry geometry_;
  bool fitOnResize_ = false;
  bool stretchSmall_ = true;
  bool dragging_ = false;
  QPoint lastDrag_;
  bool zoomGestures_ = false;
};

}  // namespace lightbox
