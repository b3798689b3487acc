// TIEFileDragDrop: accepts drops of local files from a file manager onto a control and reports them once per
// drop, in the order given, from the event loop right after the drop.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

class QMimeData;
class QWidget;

namespace lightbox {

// Sender, drop position (in the control), the names, the drop effect (in and out).
using TIEFileDropEvent =
    std::function<void(QObject* sender, int x, int y, const QStringList& files, Qt::DropAction& effect)>;

class TIEFileDragDrop : public QObject {
  Q_OBJECT

 public:
  explicit TIEFileDragDrop(QObject* owner);
  ~TIEFileDragDrop() override;

  // The control that receives drops; for a scroll area the drops are taken on its viewport.
  void SetDropControl(QWidget* control);
  QWidget* DropControl() const { return control_; }
  void SetEnableDropping(bool on);
  bool EnableDropping() const { return enabled_; }

  TIEFileDropEvent OnFileDrop;

  // The names a drop carries, in order: local files by their path, web addresses (http, https, ftp, as a
  // browser drops them) as they are; other URLs are left out.
  static QStringList DroppedNames(const QMimeData* data);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Deliver(const QStringList& names, QPoint pos);
  void Attach();
  void Detach();

  QPointer<QWidget> control_;
  QPointer<QWidget> target_;
  bool enabled_ = false;
  bool delivering_ = false;  // a drop is being handled; further drops wait until it is done
};

}  // namespace lightbox
