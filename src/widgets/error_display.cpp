/*
 * Sends an error message to the installed sink or, when there is none, to a modal critical box,
 * and catches what event handlers throw so that it ends there too.
 */
#include "widgets/error_display.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace lightbox {

namespace {
// Kept to the GUI thread, like every widget.
TErrorSink& Sink() {
  static TErrorSink sink;
  return sink;
}
}  // namespace

TErrorSink SetApplicationErrorSink(TErrorSink sink) {
  // The moved-from function is left unspecified, so the assignment that follows must come before
  // any further use of the sink.
  TErrorSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

void ShowApplicationError(const QString& message) {
  if (Sink()) {
    Sink()(message);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok,
                  nullptr);
  box.exec();
}

void ShowApplicationError(const std::exception& e) {
  ShowApplicationError(QString::fromUtf8(e.what()));
}

}  // namespace lightbox

namespace lightbox {

bool TIEApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowApplicationError(e);
  } catch (...) {
    ShowApplicationError(QCoreApplication::translate("lightbox", "Unknown error"));
  }
  return false;
}

}  // namespace lightbox
