/*
 * Turns each drop of files or web addresses on one control into a single OnFileDrop call.
 * SetDropControl installs this object as event filter on the control, and on its viewport when it
 * is a scroll area; eventFilter then judges the drags and drops. An accepted drop is queued, and
 * Deliver runs the handler from the event loop. From acceptance until the handler is done,
 * delivering_ is set and further drags and drops are refused.
 */
#include "widgets/file_drag_drop.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "widgets/error_display.h"

namespace lightbox {

TIEFileDragDrop::TIEFileDragDrop(QObject* owner) : QObject(owner) {}

TIEFileDragDrop::~TIEFileDragDrop() {
  Detach();
}

void TIEFileDragDrop::SetDropControl(QWidget* control) {
  Detach();
  control_ = control;
  Attach();
}

void TIEFileDragDrop::SetEnableDropping(bool on) {
  enabled_ = on;
  if (target_) target_->setAcceptDrops(on);
  if (control_) control_->setAcceptDrops(on);
}

void TIEFileDragDrop::Attach() {
  if (!control_) return;
  auto* area = qobject_cast<QAbstractScrollArea*>(control_.data());
  target_ = area ? area->viewport() : control_.data();
  target_->installEventFilter(this);
  if (target_ != control_) control_->installEventFilter(this);
  // Applies the stored setting to the new widgets, so dropping may be enabled before or after a
  // control is set.
  SetEnableDropping(enabled_);
}

void TIEFileDragDrop::Detach() {
  // Both are QPointers, so a widget destroyed meanwhile reads as null and is skipped.
  if (target_) target_->removeEventFilter(this);
  if (control_) control_->removeEventFilter(this);
  target_ = nullptr;
}

QStringList TIEFileDragDrop::DroppedNames(const QMimeData* data) {
  QStringList names;
  if (!data || !data->hasUrls()) return names;
  for (const QUrl& url : data->urls()) {
    const QString scheme = url.scheme().toLower();
    if (url.isLocalFile())
      names << url.toLocalFile();
    else if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
             scheme == QLatin1String("ftp"))
      names << url.toString(QUrl::FullyEncoded);
  }
  return names;
}

void TIEFileDragDrop::Deliver(const QStringList& names, QPoint pos) {
  Qt::DropAction effect = Qt::CopyAction;
  // A handler's error must not escape into the event loop: it goes to the error display.
  try {
    if (OnFileDrop) OnFileDrop(this, pos.x(), pos.y(), names, effect);
  } catch (const std::exception& ex) {
    ShowApplicationError(ex);
  } catch (...) {
    ShowApplicationError(QCoreApplication::translate("lightbox", "Unknown error"));
  }
  // Reached after a throwing handler too, as both catches swallow the error; while the error box
  // is open the flag still holds, so new drops are refused.
  delivering_ = false;
}

bool TIEFileDragDrop::eventFilter(QObject* watched, QEvent* event) {
  if (!enabled_ || (watched != target_ && watched != control_)) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both events.
      auto* e = static_cast<QDragMoveEvent*>(event);
      // A thumbnail dragged out of this program is on its way elsewhere, not to be added again.
      if (delivering_ || e->source() || DroppedNames(e->mimeData()).isEmpty()) {
        e->ignore();
      } else {
        e->setDropAction(Qt::CopyAction);
        e->accept();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      const QStringList names = DroppedNames(e->mimeData());
      if (names.isEmpty() || delivering_ || e->source()) {
        e->ignore();
        return true;
      }
      e->setDropAction(Qt::CopyAction);
      e->accept();
      // Handled once the drop has returned, so that the file manager is not held while the files load or a
      // message box waits for its OK.
      const QPoint pos = e->position().toPoint();
      delivering_ = true;
      // With this as the context object, the queued call is discarded if the object is destroyed
      // first; names and pos are copied because the event is gone by then.
      QMetaObject::invokeMethod(
          this, [this, names, pos] { Deliver(names, pos); }, Qt::QueuedConnection);
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}

}  // namespace lightbox
