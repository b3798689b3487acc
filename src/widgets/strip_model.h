// The strip's list model (rows are the store's entries) and the delegate that paints them.
#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <memory>
#include <vector>

namespace lightbox {

class TIEImageInfo;
class TZidorErMView;

class TStripModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Every entry can be dragged out as its file.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const std::vector<std::shared_ptr<TIEImageInfo>>& Entries() const { return entries_; }
  void Insert(int row, std::shared_ptr<TIEImageInfo> entry);
  // Removes count entries from row on and returns them; inserts entries at row.
  std::vector<std::shared_ptr<TIEImageInfo>> Take(int row, int count);
  void Insert(int row, std::vector<std::shared_ptr<TIEImageInfo>> entries);
  // Removes every entry; returns them so the caller can cancel their work.
  std::vector<std::shared_ptr<TIEImageInfo>> TakeAll();
  void RowChanged(int row);

 private:
  std::vector<std::shared_ptr<TIEImageInfo>> entries_;
};

// What the delegate needs of an entry, read under its data lock.
struct TStripItemLook {
  QImage Thumb;
  QString TopText, BottomText, InfoText;
  bool Ready = false;  // has a picture
  bool Wrong = false;  // shows the placeholder
};
TStripItemLook LookOf(const TIEImageInfo& entry);

class TStripDelegate : public QStyledItemDelegate {
 public:
  TStripDelegate(TZidorErMView& strip);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  static constexpr int kMargin = 10;

 private:
  TZidorErMView& strip_;
};

}  // namespace lightbox
