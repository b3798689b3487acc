#include "app/status_texts.h"

#include <QCoreApplication>

#include "image/ioparams.h"

namespace lightbox {

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("lightbox::TStatusTexts", text);
}

}  // namespace

QString SizeLabel(const TIOParams& params) {
  return QStringLiteral("%1 x %2").arg(params.Width).arg(params.Height);
}

QString BitDepthLabel(int bitsPerSample, int samplesPerPixel) {
  // Widened so that absurd values from a damaged file cannot overflow.
  const qint64 n = qint64(bitsPerSample) * qint64(samplesPerPixel);
  return (n == 32 ? Tr("RGBA%1-Bit") : Tr("RGB%1-Bit")).arg(n);
}

QString BitDepthLabel(const TIOParams& params) {
  return BitDepthLabel(params.BitsPerSample, params.SamplesPerPixel);
}

QString FolderOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return QString();
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

QString FileNamePart(const QString& path) {
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString CountText(bool frames, int count) {
  return (frames ? Tr("Frames: %1") : Tr("Images: %1")).arg(count);
}

QString PositionText(bool frame, int position) {
  return (frame ? Tr("Frame: %1") : Tr("Image: %1")).arg(position);
}

}  // namespace lightbox
