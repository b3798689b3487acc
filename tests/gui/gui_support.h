// Helpers shared by the GUI tests: a QApplication for the whole program, synthetic drops, and a stand-in
// decoder whose images are described by the test.
#pragma once

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "widgets/strip_io.h"

namespace lightbox::testing {

// Drops local files on a widget as a file manager does.
inline void DropFiles(QWidget* target, const QStringList& paths, QPoint pos = QPoint(20, 20)) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime.setUrls(urls);
  QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QCoreApplication::sendPostedEvents();  // the drop is handled from the event loop
}

// Writes image as a JPEG; orientation above 1 adds an EXIF block that tells viewers to turn it.
inline bool WriteJpeg(const QString& path, const QImage& image, int orientation = 1, int quality = 90) {
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality)) return false;
  }
  if (orientation > 1) {
    // APP1 "Exif": a little-endian TIFF header and one directory with the Orientation tag (0x112, SHORT).
    const unsigned char exif[] = {'E', 'x',  'i',  'f',  0,
                                  0,   'I',  'I',  0x2A, 0,
                                  8,   0,    0,    0,    1,
                                  0,   0x12, 0x01, 3,    0,
                                  1,   0,    0,    0,    (unsigned char)orientation,
                                  0,   0,    0,    0,    0,
                                  0,   0};
    QByteArray app1("\xFF\xE1", 2);
    const int len = int(sizeof exif) + 2;
    app1.append(char(len >> 8)).append(char(len & 0xFF));
    app1.append(reinterpret_cast<const char*>(exif), sizeof exif);
    bytes.insert(2, app1);
  }
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// ThreadSanitizer's shadow memory makes resident sizes meaningless; memory checks use the counters alone
// there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

// Resident and peak resident memory of this process in bytes (VmRSS / VmHWM).
inline int64_t ProcessMemory(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(int(strlen(field)) + 1).trimmed().split(' ')[0].toLongLong() * 1024;
  return -1;
}

inline QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
  return path;
}

inline void Put16(QByteArray& b, int v) {
  b.append(char(v & 0xFF));
  b.append(char((v >> 8) & 0xFF));
}
inline void Put32(QByteArray& b, quint32 v) {
  Put16(b, int(v & 0xFFFF));
  Put16(b, int(v >> 16));
}

// An uncompressed little-endian RGB TIFF with one page per width given, each 10 rows high, page i filled
// with grey 40 * i.
inline QByteArray MultiPageTiff(const std::vector<int>& widths) {
  QByteArray b("II*\0", 4);
  Put32(b, 8);
  for (size_t p = 0; p < widths.size(); ++p) {
    const int w = widths[p], h = 10, entries = 9;
    const quint32 ifd = quint32(b.size());
    const quint32 bpsAt = ifd + 2 + entries * 12 + 4;
    const quint32 dataAt = bpsAt + 6;
    const quint32 dataLen = quint32(w * h * 3);
    const quint32 next = p + 1 < widths.size() ? dataAt + dataLen + (dataLen & 1) : 0;
    Put16(b, entries);
    auto tag = [&](int id, int type, quint32 count, quint32 value) {
      Put16(b, id);
      Put16(b, type);
      Put32(b, count);
      Put32(b, value);
    };
    tag(256, 4, 1, quint32(w));
    tag(257, 4, 1, quint32(h));
    tag(258, 3, 3, bpsAt);
    tag(259, 3, 1, 1);
    tag(262, 3, 1, 2);
    tag(273, 4, 1, dataAt);
    tag(277, 3, 1, 3);
    tag(278, 4, 1, quint32(h));
    tag(279, 4, 1, dataLen);
    Put32(b, next);
    for (int i = 0; i < 3; ++i) Put16(b, 8);
    b.append(QByteArray(int(dataLen), char(40 * p)));
    if (dataLen & 1) b.append('\0');
  }
  return b;
}

// Images the stand-in decoder knows, by file name.
struct FakeImage {
  int Width = 40, Height = 30;
  int BitsPerSample = 8, SamplesPerPixel = 3;
  int Frames = 1;
  bool Fails = false;
  int DelayMs = -1;  // 0 or more: the frames are a GIF's, with this delay
};

class FakeDecoder {
 public:
  void Add(const QString& path, FakeImage image) { images_[path.toStdString()] = image; }
  int Frames(const QString& path) const {
    auto it = images_.find(path.toStdString());
    return it == images_.end() ? 0 : it->second.Frames;
  }
  int Decodes(const std::string& name, int index) {
    std::lock_guard lock(m_);
    return decodes_[name + "::" + std::to_string(index)];
  }
  int TotalDecodes() {
    std::lock_guard lock(m_);
    int n = 0;
    for (auto& [k, v] : decodes_) n += v;
    return n;
  }
  std::chrono::milliseconds Delay{0};

  TStripLoader Loader() {
    return
        [this](const std::string& file, int index, TIEBitmap& target, TIOParams& params) -> TStripLoadResult {
          {
            std::lock_guard lock(m_);
            ++decodes_[file + "::" + std::to_string(index)];
          }
          if (Delay.count()) std::this_thread::sleep_for(Delay);
          auto it = images_.find(file);
          if (it == images_.end()) return {false, "Not an image."};
          const FakeImage& im = it->second;
          if (im.Fails || index >= im.Frames) return {false, "The image data is damaged."};
          if (!target.Allocate(im.Width, im.Height, ie24RGB)) return {false, "Too big."};
          for (int y = 0; y < im.Height; ++y)
            std::memset(target.Scanline(y), 40 * (index % 6), size_t(target.RowLen()));
          params.Width = im.Width;
          params.Height = im.Height;
          params.BitsPerSample = im.BitsPerSample;
          params.SamplesPerPixel = im.SamplesPerPixel;
          params.SetImageIndex(index);
          params.SetImageCount(im.Frames);
          params.Filename = file;
          params.FileType = 5;
          if (im.DelayMs >= 0) {
            params.FileType = 2;
            params.GIF_DelayTime = im.DelayMs / 10;
          }
          return {true, {}};
        };
  }

 private:
  std::map<std::string, FakeImage> images_;
  std::mutex m_;
  std::map<std::string, int> decodes_;
};

}  // namespace lightbox::testing
