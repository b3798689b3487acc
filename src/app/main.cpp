// lightbox: the image browser. `lightbox [FILE|FOLDER]...` opens the files (a folder: its images) as if they
// had been dropped on the strip.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/form1.h"
#include "io/load_names.h"
#include "widgets/error_display.h"
#include "widgets/frame_player.h"
#include "widgets/strip_io.h"
#include "widgets/thumbnail_cache.h"
#include "widgets/zidorer_mview.h"

namespace {

constexpr const char* kVersion = "0.1";

void Usage() {
  std::puts(
      "Usage: lightbox [OPTION]... [FILE|FOLDER]...\n"
      "Shows image files as thumbnails, one per image or per frame, and the selected one in a viewer.\n"
      "A folder stands for the image files in it. Drop files from a file manager onto the window to add "
      "them.\n"
      "  -h, --help       show this help and quit\n"
      "      --version    show the version and quit\n"
      "      --grab PNG   open the files, wait for their thumbnails, save a picture of the window and quit\n"
      "      --timings    open the files, print when the first and the visible thumbnails were ready, "
      "scroll\n"
      "                   to the end, print when every thumbnail there was ready and the memory used, quit\n"
      "      --info       show the information panel (the file's metadata) from the start\n"
      "      --play N     open the files, play the selected animation for N frames, print how late frames\n"
      "                   came and the GUI thread's time per frame, quit\n"
      "      --thumbnail-cache  with --grab or --timings: read and write the shared thumbnail cache\n"
      "                   ($XDG_CACHE_HOME/thumbnails) as a normal run does; they leave it alone otherwise\n"
      "Qt's options (-style, -platform, -reverse...) are taken as well.\n"
      "Keys: Right/Space next, Left/Backspace previous, Home/End first/last, +/- zoom, 0 fit, 1 100 %,\n"
      "P play or pause an animation (GIF, WebP, JPEG XL, video frames), F11 full screen (Esc leaves),\n"
      "F5 slideshow, R/Shift+R rotate the view, H/V flip it, Ctrl+C copy the picture,\n"
      "Ctrl+Shift+C copy the file (as dragging its thumbnail out to a file manager does),\n"
      "Ctrl++ and Ctrl+- larger and smaller thumbnails (96 to 256 px, also on the strip's context menu),\n"
      "I the information panel (the selected file's metadata: EXIF, GPS, IPTC, XMP, ICC, DICOM...),\n"
      "Ctrl+E open with the default application, Ctrl+Shift+E show in the file manager,\n"
      "Del move the file to the trash, Ctrl+Z put it back,\n"
      "Ctrl+O open files, Ctrl+Shift+O open a folder, Ctrl+Q quit.\n"
      "The viewer's and the strip's context menus have the same.");
}

// Qt aborts the process when it finds no display; say so in one line instead.
bool HaveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 &&
      std::strncmp(platform, "wayland", 7) != 0)
    return true;  // offscreen, vnc, ...: no display server needed
  auto set = [](const char* v) {
    const char* s = std::getenv(v);
    return s && *s;
  };
  if (platform && std::strncmp(platform, "wayland", 7) == 0) return set("WAYLAND_DISPLAY");
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

long long StatusKb(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(int(std::strlen(field)) + 1).trimmed().split(' ')[0].toLongLong();
  return -1;
}

// Qt's own command-line options (QApplication takes them out of argv): whether a is one, and whether its
// value is the next argument.
bool IsQtOption(std::string a, bool& takesValue) {
  if (a.rfind("--", 0) == 0) a.erase(0, 1);  // Qt reads -style and --style alike
  const size_t eq = a.find('=');
  const std::string name = a.substr(0, eq);
  static const char* const kWithValue[] = {
      "-platform",    "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
      "-qwindowicon", "-qwindowtitle",       "-session",       "-style",  "-stylesheet",
      "-display",     "-geometry",           "-name",          "-title",  "-qmljsdebugger"};
  static const char* const kFlags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
  for (const char* o : kWithValue)
    if (name == o) {
      takesValue = eq == std::string::npos && name != "-qmljsdebugger";
      return true;
    }
  for (const char* o : kFlags)
    if (a == o) {
      takesValue = false;
      return true;
    }
  return false;
}

// Whether every thumbnail in the strip's view is ready.
bool VisibleReady(lightbox::TZidorErMView& strip) {
  const int count = strip.ImageCount();
  if (count == 0) return false;
  const QModelIndex top = strip.indexAt(QPoint(2, 2));
  const QModelIndex bottom = strip.indexAt(QPoint(2, std::max(2, strip.viewport()->height() - 2)));
  const int first = top.isValid() ? top.row() : 0;
  const int last = bottom.isValid() ? bottom.row() : count - 1;
  for (int r = first; r <= last; ++r)
    if (!strip.ImageHasPicture(r)) return false;
  return true;
}

// Plays the selected animation for `frames` frames and prints how it kept time, then quits.
void PlayAndReport(lightbox::TForm1& form, int frames) {
  lightbox::TFramePlayer& player = *form.Player1;
  auto clock = std::make_shared<QElapsedTimer>();
  struct Seen {
    int Frames = 0, Late = 0;
    double AskedMs = 0, WorstLateMs = 0, LastAt = 0;
    int LastDelay = 0;
  };
  auto seen = std::make_shared<Seen>();
  QObject::connect(&player, &lightbox::TFramePlayer::FrameShown, &form, [&player, clock, seen, frames] {
    const double now = clock->nsecsElapsed() / 1e6;
    const double late = now - seen->LastAt - seen->LastDelay;
    seen->AskedMs += seen->LastDelay;
    seen->WorstLateMs = std::max(seen->WorstLateMs, late);
    seen->Late += late > 10;
    seen->LastAt = now;
    seen->LastDelay = player.CurrentDelayMs();
    if (++seen->Frames < frames) return;
    const auto& s = player.Stats();
    std::printf("frames %d\nplayed-ms %.0f\nasked-ms %.0f\nlate-frames %d\nworst-late-ms %.1f\n",
                seen->Frames, now, seen->AskedMs, seen->Late, seen->WorstLateMs);
    std::printf("gui-ms-per-frame %.2f\ngui-ms-max %.2f\npeak-rss-mb %.1f\n",
                s.Frames ? s.TotalMs / s.Frames : 0.0, s.MaxMs, StatusKb("VmHWM:") / 1024.0);
    std::fflush(stdout);
    QApplication::exit(0);
  });
  form.TogglePlayback();
  if (!player.Playing()) {
    std::fprintf(stderr, "lightbox: the selected picture does not play\n");
    QApplication::exit(1);
    return;
  }
  clock->start();
  seen->LastDelay = player.CurrentDelayMs();
}

}  // namespace

int main(int argc, char** argv) {
  // Options are read before the application exists: they need no display.
  std::vector<std::string> names;
  std::string grabPath;
  bool timings = false;
  int playFrames = 0;
  bool showInfo = false;
  bool thumbnailCache = false;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && (a == "--help" || a == "-h")) {
      Usage();
      return 0;
    } else if (options && a == "--version") {
      std::printf("lightbox %s\n", kVersion);
      return 0;
    } else if (options && a == "--grab") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lightbox: --grab needs a file name\n");
        return 2;
      }
      grabPath = argv[++i];
    } else if (options && a == "--timings") {
      timings = true;
    } else if (options && a == "--play") {
      playFrames = i + 1 < argc ? std::atoi(argv[++i]) : 0;
      if (playFrames <= 0) {
        std::fprintf(stderr, "lightbox: --play needs a number of frames\n");
        return 2;
      }
    } else if (options && a == "--info") {
      showInfo = true;
    } else if (options && a == "--thumbnail-cache") {
      thumbnailCache = true;
    } else if (bool value = false; options && IsQtOption(a, value)) {
      if (value) ++i;  // left in argv for QApplication
    } else if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "lightbox: unknown option '%s'\nTry 'lightbox --help'.\n", a.c_str());
      return 2;
    } else {
      names.push_back(a);
    }
  }
  // A name that is not there, or a folder without images, is reported; the others still open.
  QStringList files;
  for (const std::string& n : names) {
    // The name's own bytes, kept even when they are not UTF-8 (they must round-trip to the file system).
    QString name = lightbox::StripNameText(n);
    // What file managers put on command lines; web addresses and names inside archives are for the load.
    if (name.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) name = QUrl(name).toLocalFile();
    if (lightbox::IsFetchedName(lightbox::StripNameBytes(name)))
      files << name;
    else if (!lightbox::StripExists(name))
      std::fprintf(stderr, "lightbox: cannot open '%s': %s\n", n.c_str(), std::strerror(ENOENT));
    else if (lightbox::StripIsDir(name) && lightbox::TForm1::FolderImages(name).isEmpty())
      std::fprintf(stderr, "lightbox: no images in '%s'\n", n.c_str());
    else
      files << name;
  }
  if (!names.empty() && files.isEmpty()) return 2;
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "lightbox: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)\n");
    return 1;
  }

  lightbox::TIEApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lightbox"));
  QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  QApplication::setDesktopFileName(QStringLiteral("lightbox"));
  // The user's language where a translation is installed: ours beside the program or in its share folder,
  // Qt's own for its dialogs.
  QTranslator ours, qt;
  const QString here = QCoreApplication::applicationDirPath();
  for (const QString& folder :
       {here + QStringLiteral("/translations"), here + QStringLiteral("/../share/lightbox/translations")})
    if (ours.load(QLocale(), QStringLiteral("lightbox"), QStringLiteral("_"), folder)) {
      QCoreApplication::installTranslator(&ours);
      break;
    }
  if (qt.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&qt);

  lightbox::TForm1 form;
  const bool unattended = !grabPath.empty() || timings || playFrames > 0;
  // The window as the user left it (not for unattended runs, whose grabs and timings must not depend on it).
  QSettings settings(QStringLiteral("lightbox"), QStringLiteral("lightbox"));
  if (!unattended || thumbnailCache) {
    // Thumbnails shared with the desktop: read always, written unless the setting turns it off.
    lightbox::TThumbnailCacheOptions cache;
    cache.Read = true;
    cache.Write = settings.value(QStringLiteral("thumbnails/write"), true).toBool();
    form.ZidorErMView1->SetThumbnailCache(cache);
  }
  if (!unattended) {
    form.RestoreSettings(settings);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&] { form.SaveSettings(settings); });
  }
  if (unattended) {
    // Report on the terminal instead of waiting for someone to close a box.
    form.SetMessageSink([](const QString& caption, const QString& text) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
    });
    lightbox::SetApplicationErrorSink(
        [](const QString& message) { std::fprintf(stderr, "error: %s\n", qPrintable(message)); });
  }
  form.show();
  if (showInfo) form.ToggleInfoPanel();

  QElapsedTimer clock;
  clock.start();
  double firstAt = -1, visibleAt = -1;
  QTimer watch;
  if (timings) {
    // Watches the strip while the drop loads (the window's event loop runs throughout).
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
      lightbox::TZidorErMView& strip = *form.ZidorErMView1;
      if (firstAt < 0)
        for (int i = 0, n = std::min(strip.ImageCount(), 64); i < n; ++i)
          if (strip.ImageHasPicture(i)) {
            firstAt = clock.elapsed() / 1000.0;
            break;
          }
      if (visibleAt < 0 && firstAt >= 0) {
        // The first screenful of the strip: as many rows as its view holds from the top.
        const int rowH = strip.sizeHintForRow(0) > 0 ? strip.sizeHintForRow(0) : 1;
        const int rows = std::min(strip.ImageCount(), strip.viewport()->height() / rowH + 1);
        bool all = rows > 0;
        for (int i = 0; i < rows && all; ++i) all = strip.ImageHasPicture(i);
        if (all) visibleAt = clock.elapsed() / 1000.0;
      }
    });
    watch.start(5);
  }

  QTimer::singleShot(0, &form, [&] {
    form.OpenFiles(files);
    if (timings) {
      lightbox::TZidorErMView& strip = *form.ZidorErMView1;
      const double dropped = clock.elapsed() / 1000.0;
      QApplication::processEvents();
      strip.scrollToBottom();
      // Wait until the rows in view at the end are decoded.
      while (!VisibleReady(strip) && strip.ImageCount() > 0) {
        strip.viewport()->update();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
      }
      strip.WaitForDecodes();
      const double endAt = clock.elapsed() / 1000.0;
      watch.stop();
      int decoded = 0;
      for (int i = 0; i < strip.ImageCount(); ++i) decoded += strip.ImageHasPicture(i);
      std::printf("entries %d\nthumbnails %d\n", strip.ImageCount(), decoded);
      std::printf(
          "first-thumbnail-s %.3f\nvisible-thumbnails-s %.3f\ndrop-done-s %.3f\nend-thumbnails-s %.3f\n",
          firstAt, visibleAt, dropped, endAt);
      std::printf("rss-mb %.1f\npeak-rss-mb %.1f\n", StatusKb("VmRSS:") / 1024.0,
                  StatusKb("VmHWM:") / 1024.0);
      rusage use{};
      getrusage(RUSAGE_SELF, &use);
      auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
      std::printf("cpu-s %.3f\n", seconds(use.ru_utime) + seconds(use.ru_stime));
      std::fflush(stdout);
      QApplication::exit(0);
      return;
    }
    if (playFrames > 0) {
      PlayAndReport(form, playFrames);
      return;
    }
    if (grabPath.empty()) return;
    // Paint once so that the visible thumbnails are asked for, let them decode, then take the picture.
    form.grab();
    form.ZidorErMView1->WaitForDecodes();
    QApplication::processEvents();
    const QString path = QString::fromLocal8Bit(grabPath.c_str());
    const bool ok = form.grab().save(path);
    std::fprintf(ok ? stdout : stderr, ok ? "saved %s\n" : "could not save %s\n", qPrintable(path));
    QApplication::exit(ok ? 0 : 1);
  });
  return app.exec();
}
