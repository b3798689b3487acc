/*
 * Keeps the strip's rows as a vector of shared entries and paints each row as a cell. Every change
 * to the vector sits between Qt's begin and end calls, so that attached views, selections and
 * persistent indexes follow it. An entry's texts and picture are read under that entry's own
 * dataLock_; the vector itself has no lock here. The delegate does not go through the item roles:
 * it takes the entry from the model, copies what it needs with LookOf and paints from the copy.
 */
#include "widgets/strip_model.h"

#include <QCoreApplication>
#include <QPainter>
#include <iterator>

#include "widgets/strip_entry.h"
#include "widgets/strip_io.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {

namespace {

// The context is written out because a free function has no tr() of its own; translations are
// looked up under this exact string.
QString Tr(const char* text) {
  return QCoreApplication::translate("lightbox::TStripModel", text);
}

}  // namespace

// Rows have no children, so a valid parent gives 0; otherwise a view could take the list for a
// tree.
int TStripModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(entries_.size());
}

QVariant TStripModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(entries_.size())) return {};
  const auto& e = *entries_[size_t(index.row())];
  std::lock_guard lock(e.dataLock_);
  switch (role) {
    case Qt::DisplayRole:
      return e.BottomText;
    case Qt::DecorationRole:
      return e.cacheImage;
    case Qt::ToolTipRole: {
      std::string file;
      int frame = 0;
      // WrongName stands in when Filename is empty. The frame suffix is split off, so "a.tif::3"
      // is shown as "a.tif".
      SplitStripName(e.Filename.empty() ? e.WrongName : e.Filename, file, frame);
      const QString name = StripNameText(file);
      if (e.SourceType == iestFileIcon || e.SourceType == iestCustomImage) {
        const QString why = QString::fromStdString(e.WrongReason);
        if (name.isEmpty()) return Tr("This file could not be read. %1").arg(why).trimmed();
        // Both values go in with one arg call, so a "%2" inside a file name is not taken for the
        // second placeholder. Trimming drops the space left when there is no reason text.
        return Tr("%1 could not be read. %2").arg(name, why).trimmed();
      }
      if (!e.LoadWarning.empty())
        return Tr("%1\nShown although damaged: %2").arg(name, QString::fromStdString(e.LoadWarning));
      return name;
    }
    default:
      return {};
  }
}

Qt::ItemFlags TStripModel::flags(const QModelIndex& index) const {
  const Qt::ItemFlags f = QAbstractListModel::flags(index);
  return index.isValid() ? f | Qt::ItemIsDragEnabled : f;
}

void TStripModel::Insert(int row, std::shared_ptr<TIEImageInfo> entry) {
  beginInsertRows(QModelIndex(), row, row);
  entries_.insert(entries_.begin() + row, std::move(entry));
  endInsertRows();
}

// The announced range is inclusive: row 2 with count 3 gives rows 2 to 4. So count must be at
// least 1, and row + count at most the number of entries. Moving the pointers out leaves nulls in
// the vector until the erase.
std::vector<std::shared_ptr<TIEImageInfo>> TStripModel::Take(int row, int count) {
  beginRemoveRows(QModelIndex(), row, row + count - 1);
  const auto first = entries_.begin() + row;
  std::vector<std::shared_ptr<TIEImageInfo>> taken(std::make_move_iterator(first),
                                                   std::make_move_iterator(first + count));
  entries_.erase(first, first + count);
  endRemoveRows();
  return taken;
}

void TStripModel::Insert(int row, std::vector<std::shared_ptr<TIEImageInfo>> entries) {
  // With no entries the last row would come before the first, a range beginInsertRows does not
  // accept.
  if (entries.empty()) return;
  beginInsertRows(QModelIndex(), row, row + int(entries.size()) - 1);
  entries_.insert(entries_.begin() + row, std::make_move_iterator(entries.begin()),
                  std::make_move_iterator(entries.end()));
  endInsertRows();
}

std::vector<std::shared_ptr<TIEImageInfo>> TStripModel::TakeAll() {
  // A reset needs no row range, so this also works on an empty strip, where Take would not.
  beginResetModel();
  auto gone = std::move(entries_);
  entries_.clear();
  endResetModel();
  return gone;
}

void TStripModel::RowChanged(int row) {
  const QModelIndex i = index(row);
  emit dataChanged(i, i);
}

// The lock is held only for these copies, which are cheap because Qt shares image and string data;
// painting then runs without it.
TStripItemLook LookOf(const TIEImageInfo& e) {
  std::lock_guard lock(e.dataLock_);
  TStripItemLook look;
  look.Thumb = e.cacheImage;
  look.TopText = e.TopText;
  look.BottomText = e.BottomText;
  look.InfoText = e.InfoText;
  look.Ready = e.decoded_;
  look.Wrong = e.SourceType == iestFileIcon || e.SourceType == iestCustomImage;
  return look;
}

// ---- Delegate
// ----------------------------------------------------------------------------------------------------

TStripDelegate::TStripDelegate(TZidorErMView& strip) : QStyledItemDelegate(&strip), strip_(strip) {}

// Must agree with the layout in paint. A 120x90 thumbnail with 16-pixel text lines gives 140 x
// 148: 10 + 90 + 6 + 32 + 10 in height.
QSize TStripDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QSize t = strip_.ThumbSize();
  const int line = option.fontMetrics.height();
  return QSize(t.width() + 2 * kMargin, kMargin + t.height() + 6 + 2 * line + kMargin);
}

void TStripDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The cast holds only while the view shows a TStripModel directly; a proxy model in between
  // would break it.
  const auto& entries = static_cast<const TStripModel*>(index.model())->Entries();
  if (index.row() >= int(entries.size())) return;
  const TStripItemLook look = LookOf(*entries[size_t(index.row())]);
  const QSize t = strip_.ThumbSize();
  const QRect cell = option.rect.adjusted(3, 3, -3, -3);
  const bool selected = option.state & QStyle::State_Selected;
  const bool dark = strip_.DarkColors();
  const QPalette& pal = option.palette;

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (selected) {
    p->setPen(QPen(dark ? QColor(110, 150, 210) : QColor(0, 120, 212), 1.5));
    p->setBrush(pal.color(QPalette::Highlight));
    p->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  } else if (option.state & QStyle::State_MouseOver) {
    p->setPen(Qt::NoPen);
    p->setBrush(dark ? QColor(55, 55, 60) : QColor(234, 234, 236));
    p->drawRoundedRect(cell, 6, 6);
  }

  const QRect box(option.rect.x() + (option.rect.width() - t.width()) / 2, option.rect.y() + kMargin,
                  t.width(), t.height());
  if (!look.Thumb.isNull()) {
    const QSize own = look.Thumb.deviceIndependentSize().toSize();  // the thumbnail may be in device pixels
    // Fits the box but never enlarges: in a 120x90 box, 400x200 becomes 120x60, while 40x30 stays
    // as it is.
    const QSize s = own.scaled(box.size(), Qt::KeepAspectRatio).boundedTo(own);
    const QRect target(box.x() + (box.width() - s.width()) / 2, box.y() + (box.height() - s.height()) / 2,
                       s.width(), s.height());
    if (strip_.SoftShadow() && !look.Wrong) {
      p->setPen(Qt::NoPen);
      // Four overlapping layers, largest and faintest first (alpha 10, 16, 22, 28), darken towards
      // the picture. The largest reaches 2 pixels above and 6 below, so the shadow falls
      // downwards.
      for (int i = 4; i >= 1; --i) {
        p->setBrush(QColor(0, 0, 0, 10 + (4 - i) * 6));
        p->drawRoundedRect(QRectF(target).adjusted(-i + 1, -i + 2, i, i + 2), i + 1, i + 1);
      }
    }
    if (look.Thumb.hasAlphaChannel() && !look.Wrong) {
      QPixmap checker(16, 16);
      checker.fill(Qt::white);
      QPainter c(&checker);
      c.fillRect(0, 0, 8, 8, QColor(210, 210, 210));
      c.fillRect(8, 8, 8, 8, QColor(210, 210, 210));
      c.end();
      p->fillRect(target, QBrush(checker));
    }
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    p->drawImage(target, look.Thumb);
  } else {
    // Not decoded yet: a quiet frame where the picture will appear.
    p->setPen(QPen(dark ? QColor(80, 80, 86) : QColor(214, 214, 218), 1, Qt::DashLine));
    p->setBrush(dark ? QColor(50, 50, 54) : QColor(238, 238, 240));
    p->drawRoundedRect(QRectF(box).adjusted(20.5, 10.5, -20.5, -10.5), 4, 4);
    p->setPen(dark ? QColor(150, 150, 150) : QColor(150, 150, 155));
    p->drawText(box, Qt::AlignCenter, QStringLiteral("\u2026"));
  }

  const QFontMetrics& fm = option.fontMetrics;
  const int line = fm.height();
  // QRect's bottom() is the last row inside the box, hence the + 1 before the gap of 6 that
  // sizeHint counts.
  QRect text(option.rect.x() + kMargin, box.bottom() + 1 + 6, option.rect.width() - 2 * kMargin, line);
  p->setPen(pal.color(QPalette::Text));
  p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
              fm.elidedText(look.BottomText, Qt::ElideMiddle, text.width()));
  text.translate(0, line);
  p->setPen(dark ? QColor(170, 170, 175) : QColor(100, 100, 105));
  p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
              fm.elidedText(look.InfoText, Qt::ElideRight, text.width()));
  p->restore();
}

}  // namespace lightbox
