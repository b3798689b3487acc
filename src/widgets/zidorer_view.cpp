#include "widgets/zidorer_view.h"

#include <QGestureEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "widgets/qimage_convert.h"

namespace lightbox {

namespace {

QPixmap MakeChecker() {
  constexpr int kCell = 8;
  QPixmap p(2 * kCell, 2 * kCell);
  p.fill(QColor(255, 255, 255));
  QPainter g(&p);
  g.fillRect(0, 0, kCell, kCell, QColor(204, 204, 204));
  g.fillRect(kCell, kCell, kCell, kCell, QColor(204, 204, 204));
  return p;
}

QRectF ToQt(const TViewRect& r) {
  return QRectF(r.X, r.Y, r.W, r.H);
}

}  // namespace

TZidorErView::TZidorErView(QWidget* parent) : QWidget(parent), bitmap_(std::make_unique<TIEBitmap>()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(false);
  setCursor(Qt::OpenHandCursor);
  setAutoFillBackground(false);
  checker_ = MakeChecker();
}

TZidorErView::~TZidorErView() = default;

void TZidorErView::SetFullViewPixelLimit(int64_t pixels) {
  fullViewLimit_ = std::max<int64_t>(1, pixels);
}

void TZidorErView::Update() {
  TakeBitmap(false);
}

void TZidorErView::UpdateFrame() {
  TakeBitmap(true);
}

void TZidorErView::TakeBitmap(bool keepView) {
  // Shown whole up to the limit (2^28 pixels, 1 GiB as ARGB). A bigger image is held as an averaged
  // overview for the zooms it is enough for, and drawn from the bitmap itself, in tiles converted as they
  // come into view, at the zooms that need more: 100 % is then true.
  levels_.clear();
  reduced_ = {};
  tiles_.clear();
  const int oldW = fullW_, oldH = fullH_;
  if (!keepView) {
    turns_ = 0;
    viewTurn_ = QTransform();
  }
  const int w = bitmap_->IsEmpty() ? 0 : bitmap_->Width(), h = bitmap_->IsEmpty() ? 0 : bitmap_->Height();
  const double pixels = double(w) * double(h);
  const bool big = pixels > double(fullViewLimit_);
  if (big) {
    const double step = std::ceil(std::sqrt(pixels / double(fullViewLimit_)));
    image_ = IEBitmapToQImage(*bitmap_, std::max(1, int(w / step)), std::max(1, int(h / step)));
  } else {
    image_ = IEBitmapToQImage(*bitmap_);
  }
  bitmapW_ = image_.isNull() ? 0 : (big ? w : image_.width());
  bitmapH_ = image_.isNull() ? 0 : (big ? h : image_.height());
  overviewScale_ = image_.isNull() ? 1.0 : double(bitmapW_) / image_.width();
  if (!viewTurn_.isIdentity() && !image_.isNull()) {
    QImage turned = image_.transformed(viewTurn_);
    if (!turned.isNull()) image_ = std::move(turned);
  }
  ShownSizeFromBitmap();
  dpr_ = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  geometry_.SetViewSize(width(), height());
  geometry_.SetImageSize(fullW_ / dpr_, fullH_ / dpr_);
  // The next frame of an animation keeps the zoom and place unless its size changed.
  if (fitOnResize_ && (!keepView || oldW != fullW_ || oldH != fullH_)) geometry_.Fit(stretchSmall_);
  update();
}

void TZidorErView::ShownSizeFromBitmap() {
  const QRectF shown = viewTurn_.mapRect(QRectF(0, 0, bitmapW_, bitmapH_));
  fullW_ = int(std::lround(shown.width()));
  fullH_ = int(std::lround(shown.height()));
}

void TZidorErView::RotateView(int quarterTurns) {
  const int q = ((quarterTurns % 4) + 4) % 4;
  if (image_.isNull() || q == 0) return;
  turns_ = (turns_ + q) % 4;
  TransformShown(QTransform().rotate(90.0 * q));
}

void TZidorErView::FlipView(bool leftToRight) {
  if (image_.isNull()) return;
  TransformShown(QTransform().scale(leftToRight ? -1 : 1, leftToRight ? 1 : -1));
}

void TZidorErView::TransformShown(const QTransform& t) {
  QImage turned = image_.transformed(t);
  if (turned.isNull()) return;  // out of memory: the view stays as it was
  image_ = std::move(turned);
  viewTurn_ = viewTurn_ * t;
  levels_.clear();
  reduced_ = {};
  ShownSizeFromBitmap();
  geometry_.SetImageSize(fullW_ / dpr_, fullH_ / dpr_);
  if (fitOnResize_) geometry_.Fit(stretchSmall_);
  update();
}

QTransform TZidorErView::BitmapToShown() const {
  // The turn moves the bitmap's rectangle about the origin; shifting it back puts it at (0, 0) again.
  const QRectF moved = viewTurn_.mapRect(QRectF(0, 0, bitmapW_, bitmapH_));
  return viewTurn_ * QTransform::fromTranslate(-moved.x(), -moved.y());
}

void TZidorErView::FollowPixelRatio(double dpr) {
  if (!(dpr > 0) || dpr == dpr_) return;
  dpr_ = dpr;
  reduced_ = {};
  geometry_.SetImageSize(fullW_ / dpr_, fullH_ / dpr_);
  if (fitOnResize_) geometry_.Fit(stretchSmall_);
}

void TZidorErView::MakeTiles(int ty, int tx0, int tx1) {
  // One pass over the band's rows makes every missing tile of it in [tx0, tx1].
  std::vector<int> missing;
  for (int tx = tx0; tx <= tx1; ++tx)
    if (!tiles_.count({tx, ty})) missing.push_back(tx);
  if (missing.empty()) return;
  const TIEBitmap& b = *bitmap_;
  const int y0 = ty * kTile, y1 = std::min(bitmapH_, y0 + kTile);
  const bool rgbaBytes = b.PixelFormat() == ie32RGB && b.AlphaLocation() == iaRGBA;
  const TIEBitmap* alpha = b.AlphaChannelOpt();
  if (alpha && (alpha->Width() != b.Width() || alpha->Height() != b.Height() || alpha->PixelFormat() != ie8g))
    alpha = nullptr;
  const QImage::Format format = rgbaBytes || alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  std::vector<QImage> made;
  for (int tx : missing) {
    const int x0 = tx * kTile, x1 = std::min(bitmapW_, x0 + kTile);
    made.emplace_back(x1 - x0, y1 - y0, format);
    if (made.back().isNull()) return;  // out of memory: the overview stands in
  }
  std::vector<TRGB> row(size_t(b.Width()));
  for (int y = y0; y < y1; ++y) {
    b.RowToRGB(y, row.data());
    const uint8_t* a = rgbaBytes ? b.Scanline(y) + 3 : alpha ? alpha->Scanline(y) : nullptr;
    const int aStride = rgbaBytes ? 4 : 1;
    for (size_t i = 0; i < missing.size(); ++i) {
      const int x0 = missing[i] * kTile;
      auto* d = reinterpret_cast<QRgb*>(made[i].scanLine(y - y0));
      for (int x = 0; x < made[i].width(); ++x) {
        const TRGB c = row[size_t(x0 + x)];
        d[x] = qRgba(c.r, c.g, c.b, a ? a[size_t(x0 + x) * aStride] : 255);
      }
    }
  }
  for (size_t i = 0; i < missing.size(); ++i) tiles_[{missing[i], ty}] = TTile{std::move(made[i]), 0};
}

void TZidorErView::PaintTiles(QPainter& p, double dpr) {
  // Tiles are cut from the bitmap as stored; a turned or mirrored view draws them through the same turn.
  const double zoom = geometry_.Zoom();  // device pixels per image pixel
  const TViewRect ir = geometry_.ImageRect(), vs = geometry_.VisibleSource();
  const QTransform toShown = BitmapToShown();
  const QRectF seen(vs.X * dpr, vs.Y * dpr, vs.W * dpr, vs.H * dpr);  // in shown pixels
  const QRectF inBitmap = toShown.inverted().mapRect(seen);
  const int x0 = std::max(0, int(std::floor(inBitmap.left()))),
            y0 = std::max(0, int(std::floor(inBitmap.top())));
  const int x1 = std::min(bitmapW_, int(std::ceil(inBitmap.right())));
  const int y1 = std::min(bitmapH_, int(std::ceil(inBitmap.bottom())));
  if (x1 <= x0 || y1 <= y0) return;
  const int tx0 = x0 / kTile, tx1 = (x1 - 1) / kTile, ty0 = y0 / kTile, ty1 = (y1 - 1) / kTile;
  ++tileClock_;
  p.save();
  // Bitmap pixels to view units: the turn, the zoom, then the image's place in the view.
  p.setWorldTransform(toShown * QTransform::fromScale(zoom / dpr, zoom / dpr) *
                      QTransform::fromTranslate(ir.X, ir.Y));
  p.setRenderHint(QPainter::SmoothPixmapTransform, zoom < 1.0);
  for (int ty = ty0; ty <= ty1; ++ty) {
    MakeTiles(ty, tx0, tx1);
    for (int tx = tx0; tx <= tx1; ++tx) {
      auto it = tiles_.find({tx, ty});
      if (it == tiles_.end()) continue;
      it->second.Used = tileClock_;
      const QImage& t = it->second.Image;
      p.drawImage(QRectF(tx * kTile, ty * kTile, t.width(), t.height()), t);
    }
  }
  p.restore();
  // Tiles out of view go first once there are too many.
  while (tiles_.size() > kMaxTiles) {
    auto oldest = std::min_element(tiles_.begin(), tiles_.end(), [](const auto& a, const auto& b) {
      return a.second.Used < b.second.Used;
    });
    if (oldest->second.Used == tileClock_) break;
    tiles_.erase(oldest);
  }
}

void TZidorErView::Fit(bool stretchSmall, double) {
  stretchSmall_ = stretchSmall;
  fitOnResize_ = true;
  geometry_.SetViewSize(width(), height());
  geometry_.Fit(stretchSmall);
  update();
}

void TZidorErView::SetMessage(const QString& text) {
  message_ = text;
  update();
}

void TZidorErView::Blank() {
  message_.clear();
  bitmap_->Clear();
  io_.Params.SetDefaultParams();
  image_ = QImage();
  turns_ = 0;
  viewTurn_ = QTransform();
  fullW_ = fullH_ = bitmapW_ = bitmapH_ = 0;
  overviewScale_ = 1.0;
  tiles_.clear();
  levels_.clear();
  reduced_ = {};
  geometry_.SetImageSize(0, 0);
  update();
}

void TZidorErView::SetZoom(double zoom) {
  fitOnResize_ = false;
  geometry_.SetZoom(zoom);
  update();
}

void TZidorErView::ZoomIn() {
  ZoomBy(1.25, QPointF(width() / 2.0, height() / 2.0));
}

void TZidorErView::ZoomOut() {
  ZoomBy(1 / 1.25, QPointF(width() / 2.0, height() / 2.0));
}

void TZidorErView::ZoomFit() {
  Fit(stretchSmall_);
}

void TZidorErView::ZoomActual() {
  if (image_.isNull()) return;
  SetZoom(1.0);
}

QString TZidorErView::ZoomText() const {
  if (image_.isNull()) return {};
  return QStringLiteral("%1 %").arg(qRound(geometry_.Zoom() * 100));
}

void TZidorErView::SetPanGestures(bool on) {
  // Touch panning arrives as mouse events synthesised from touches; only the pinch needs a recogniser.
  setAttribute(Qt::WA_AcceptTouchEvents, on || zoomGestures_);
}

void TZidorErView::SetZoomGestures(bool on) {
  zoomGestures_ = on;
  if (on) {
    grabGesture(Qt::PinchGesture);
    setAttribute(Qt::WA_AcceptTouchEvents, true);
  } else {
    ungrabGesture(Qt::PinchGesture);
  }
}

void TZidorErView::paintEvent(QPaintEvent*) {
  FollowPixelRatio(devicePixelRatioF());
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  if (image_.isNull()) return;
  const QRectF target = ToQt(geometry_.VisibleTarget());
  const TViewRect vs = geometry_.VisibleSource();  // in view units of the image
  // In the pixels of image_ (the overview of a big picture, else the picture).
  const double k = dpr_ / overviewScale_;
  const QRectF source(vs.X * k, vs.Y * k, vs.W * k, vs.H * k);
  if (target.isEmpty()) return;
  if (image_.hasAlphaChannel()) p.fillRect(target, QBrush(checker_));
  const double shown = geometry_.Zoom() * overviewScale_;  // device pixels per pixel of image_
  if (overviewScale_ > 1.0 && shown > 1.0) {
    PaintTiles(p, dpr_);
  } else if (shown < 1.0) {
    PaintReduced(p, dpr_, shown);
  } else {
    p.drawImage(target, image_, source);
  }
  if (!message_.isEmpty()) {
    const QRect below(8, int(target.bottom()) + 8, width() - 16, height() - int(target.bottom()) - 16);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(below.isValid() ? below : rect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               message_);
  }
  // The zoom in the lower right corner, on a quiet plate so it reads over any picture.
  const QString zoom = ZoomText();
  const QFontMetrics fm(font());
  const QRect text(0, 0, fm.horizontalAdvance(zoom) + 12, fm.height() + 6);
  const QRect plate = text.translated(width() - text.width() - 8, height() - text.height() - 8);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 140));
  p.drawRoundedRect(plate, 4, 4);
  p.setPen(Qt::white);
  p.drawText(plate, Qt::AlignCenter, zoom);
}

const QImage& TZidorErView::Level(int k) {
  if (levels_.empty()) levels_.push_back(image_);
  while (int(levels_.size()) <= k) {
    QImage next = HalveQImage(levels_.back());
    if (next.isNull()) break;  // out of memory: stay with the finest level made
    levels_.push_back(std::move(next));
  }
  return levels_[size_t(std::min(k, int(levels_.size()) - 1))];
}

void TZidorErView::PaintReduced(QPainter& p, double dpr, double zoom) {
  // Worked out in device pixels; zoom is device pixels per pixel of image_.
  int k = 0;
  while (zoom * double(int64_t(1) << (k + 1)) <= 1.0 && (image_.width() >> (k + 1)) > 0 &&
         (image_.height() >> (k + 1)) > 0)
    ++k;
  const QImage& level = Level(k);
  k = std::min(k, int(levels_.size()) - 1);
  // The zoom from this level's pixels, and the visible part of it in whole pixels.
  const double lz = zoom * double(image_.width()) / level.width();
  const TViewRect ir = geometry_.ImageRect();
  const TViewRect vt = geometry_.VisibleTarget();
  const double rx = ir.X * dpr, ry = ir.Y * dpr;
  const QRectF t(vt.X * dpr, vt.Y * dpr, vt.W * dpr, vt.H * dpr);
  const int x0 = std::max(0, int(std::floor((t.left() - rx) / lz)));
  const int y0 = std::max(0, int(std::floor((t.top() - ry) / lz)));
  const int x1 = std::min(level.width(), int(std::ceil((t.right() - rx) / lz)));
  const int y1 = std::min(level.height(), int(std::ceil((t.bottom() - ry) / lz)));
  if (x1 <= x0 || y1 <= y0) return;
  const QRect source(x0, y0, x1 - x0, y1 - y0);
  const QRectF target(rx + x0 * lz, ry + y0 * lz, source.width() * lz, source.height() * lz);
  const QSize size(std::max(1, qRound(target.width())), std::max(1, qRound(target.height())));
  if (reduced_.Level != k || reduced_.Source != source || reduced_.Size != size) {
    // Smooth scaling by a factor above a half averages over each target pixel's area.
    reduced_.Image = level.copy(source).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    reduced_.Level = k;
    reduced_.Source = source;
    reduced_.Size = size;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(target.x() / dpr, target.y() / dpr, target.width() / dpr, target.height() / dpr),
              reduced_.Image);
}

void TZidorErView::resizeEvent(QResizeEvent*) {
  geometry_.SetViewSize(width(), height());
  if (fitOnResize_) geometry_.Fit(stretchSmall_);
}

void TZidorErView::ZoomBy(double factor, QPointF at) {
  if (image_.isNull()) return;
  fitOnResize_ = false;
  geometry_.ZoomAt(factor, at.x(), at.y());
  update();
}

void TZidorErView::wheelEvent(QWheelEvent* e) {
  const double steps = e->angleDelta().y() / 120.0;
  if (steps != 0) ZoomBy(std::pow(1.25, steps), e->position());
  e->accept();
}

void TZidorErView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  lastDrag_ = e->position().toPoint();
  setCursor(Qt::ClosedHandCursor);
}

void TZidorErView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  const QPoint pos = e->position().toPoint();
  const QPoint d = pos - lastDrag_;
  lastDrag_ = pos;
  geometry_.PanBy(d.x(), d.y());
  update();
}

void TZidorErView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = false;
  setCursor(Qt::OpenHandCursor);
}

void TZidorErView::mouseDoubleClickEvent(QMouseEvent*) {
  // Back to the fitted view, the same as after a selection.
  Fit(stretchSmall_);
}

bool TZidorErView::event(QEvent* e) {
  if (e->type() == QEvent::Gesture) {
    HandleGesture(static_cast<QGestureEvent*>(e));
    return true;
  }
  if (e->type() == QEvent::NativeGesture) {
    // Touchpad pinch.
    auto* g = static_cast<QNativeGestureEvent*>(e);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      ZoomBy(1.0 + g->value(), mapFromGlobal(g->globalPosition().toPoint()));
      return true;
    }
  }
  return QWidget::event(e);
}

void TZidorErView::HandleGesture(QGestureEvent* e) {
  auto* pinch = static_cast<QPinchGesture*>(e->gesture(Qt::PinchGesture));
  if (!pinch || !zoomGestures_) return;
  if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
    ZoomBy(pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint().toPoint()));
  if (pinch->changeFlags() & QPinchGesture::CenterPointChanged) {
    const QPointF d = pinch->centerPoint() - pinch->lastCenterPoint();
    geometry_.PanBy(d.x(), d.y());
    update();
  }
  e->accept(pinch);
}

}  // namespace lightbox
