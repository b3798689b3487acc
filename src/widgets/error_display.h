// The application's standard error display: errors that no handler catches end here.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace lightbox {

// Shows a critical message box (no owner) unless a sink was installed (tests).
void ShowApplicationError(const QString& message);
void ShowApplicationError(const std::exception& e);
// Replaces the display; an empty function restores the message box. Returns the previous sink.
using TErrorSink = std::function<void(const QString& message)>;
TErrorSink SetApplicationErrorSink(TErrorSink sink);

// The program's application object: an error that escapes any event handler ends in the error display
// instead of unwinding through the event loop.
class TIEApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace lightbox
