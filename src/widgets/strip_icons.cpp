/*
 * Keeps one 96-pixel icon per file suffix for entries that cannot be read. Ensure fills the map
 * from the desktop's icons, and Placeholder looks an icon up and returns it both as a thumbnail
 * and as a bitmap. When Ensure has not run for a suffix, Placeholder draws the fallback instead.
 */
#include "widgets/strip_icons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include "image/iebitmap.h"
#include "widgets/qimage_convert.h"
#include "widgets/strip_io.h"

namespace lightbox {

namespace {

// The frame suffix goes first: "A.TIF::3" gives "tif", not "tif::3". Names without a suffix share
// the empty key.
std::string SuffixKey(const std::string& name) {
  std::string file;
  int frame = 0;
  SplitStripName(name, file, frame);
  return QFileInfo(StripNameText(file)).suffix().toLower().toStdString();
}

// A page with a crossed-out picture: the icon of files that could not be read when the desktop has none.
QImage DrawFallbackIcon() {
  QImage img(96, 96, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(18, 6);
  page.lineTo(62, 6);
  page.lineTo(80, 24);
  page.lineTo(80, 90);
  page.lineTo(18, 90);
  page.closeSubpath();
  p.setPen(QPen(QColor(140, 140, 140), 2));
  p.setBrush(QColor(250, 250, 250));
  p.drawPath(page);
  p.drawLine(62, 6, 62, 24);
  p.drawLine(62, 24, 80, 24);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(170, 190, 210));
  p.drawRect(28, 38, 42, 32);
  p.setPen(QPen(QColor(200, 60, 50), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(32, 42, 66, 66);
  p.drawLine(66, 42, 32, 66);
  return img.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

void TStripIcons::Ensure(const QString& fileName) {
  const std::string key = SuffixKey(StripNameBytes(fileName));
  {
    // Held only for the check, so decodes do not wait while the desktop looks up the icon.
    std::lock_guard lock(lock_);
    if (icons_.count(key)) return;
  }
  std::string file;
  int frame = 0;
  SplitStripName(StripNameBytes(fileName), file, frame);
  QImage img;
  const QIcon icon = QFileIconProvider().icon(QFileInfo(StripNameText(file)));
  if (!icon.isNull()) img = icon.pixmap(96, 96).toImage().convertToFormat(QImage::Format_ARGB32);
  if (img.isNull()) img = DrawFallbackIcon();
  std::lock_guard lock(lock_);
  // A drawn fallback is stored too, which spares later calls the lookup.
  icons_[key] = img;
}

std::shared_ptr<TIEBitmap> TStripIcons::Placeholder(const std::string& name, QImage& thumb) const {
  QImage icon;
  {
    std::lock_guard lock(lock_);
    auto it = icons_.find(SuffixKey(name));
    // QImage shares its pixels until written, so this copy under the lock is cheap.
    if (it != icons_.end()) icon = it->second;
  }
  if (icon.isNull()) icon = DrawFallbackIcon();
  thumb = icon;
  auto bmp = std::make_shared<TIEBitmap>();
  QImageToIEBitmap(icon, *bmp);
  return bmp;
}

}  // namespace lightbox
