// lightbox: the image browser. `lightbox FILE...` opens the files as if they had been dropped on the strip.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/form1.h"
#include "platform/qt/error_display.h"
#include "platform/qt/zidorer_mview.h"

namespace {

void Usage() {
  std::puts(
      "Usage: lightbox [FILE...]\n"
      "Shows image files as thumbnails, one per image or per frame, and the selected one in a viewer.\n"
      "Drop files from a file manager onto the thumbnail strip to add them.\n"
      "  --grab PNG   open the files, wait for their thumbnails, save a picture of the window and quit");
}

}  // namespace

int main(int argc, char** argv) {
  // Options that need no display are handled before the application exists.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage();
      return 0;
    }
  }
  lightbox::TIEApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lightbox"));
  QApplication::setDesktopFileName(QStringLiteral("lightbox"));

  QStringList files;
  QString grabPath;
  const QStringList args = QApplication::arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--grab") && i + 1 < args.size()) {
      grabPath = args[++i];
    } else if (args[i] == QLatin1String("--")) {
      files += args.mid(i + 1);
      break;
    } else {
      files << args[i];
    }
  }

  lightbox::TForm1 form;
  if (!grabPath.isEmpty()) {
    // Unattended: report on the terminal instead of waiting for someone to close a box.
    form.SetMessageSink([](const QString& caption, const QString& text) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
    });
    lightbox::SetApplicationErrorSink(
        [](const QString& message) { std::fprintf(stderr, "error: %s\n", qPrintable(message)); });
  }
  form.show();
  QTimer::singleShot(0, &form, [&] {
    form.OpenFiles(files);
    if (grabPath.isEmpty()) return;
    // Paint once so that the visible thumbnails are asked for, let them decode, then take the picture.
    form.grab();
    form.ZidorErMView1->WaitForDecodes();
    QApplication::processEvents();
    const bool ok = form.grab().save(grabPath);
    std::fprintf(ok ? stdout : stderr, ok ? "saved %s\n" : "could not save %s\n", qPrintable(grabPath));
    QApplication::exit(ok ? 0 : 1);
  });
  return app.exec();
}
