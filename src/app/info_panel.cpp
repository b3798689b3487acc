/*
 * Turns one file's parameters into a two-column tree of field and value. ShowFile only stores the
 * name and marks it stale; Fill does the reading, at once when the panel is visible and otherwise
 * from showEvent. Fill adds a general group first, then one group per top-level key of FormatTree,
 * with AddRows descending into nested objects. Text walks the finished items, so while the panel
 * is hidden it still gives the rows of the last Fill.
 */
#include "app/info_panel.h"

#include <QHeaderView>
#include <nlohmann/json.hpp>
#include <string>

#include "image/ioparams.h"
#include "io/format_registry.h"
#include "io/metadata_tree.h"
#include "io/zizirarize.h"
#include "widgets/strip_io.h"

namespace lightbox {

namespace {

// Strings bypass dump, which would put them in quotes and escape them; null gives an empty cell
// instead of the word "null".
QString ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  // Numbers, booleans and short lists as JSON writes them; invalid UTF-8 in file strings is replaced.
  return QString::fromStdString(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Only objects recurse; an array such as [1,2] stays in one cell. Each row belongs to its parent
// item, so clear() in Fill deletes the whole tree.
void AddRows(QTreeWidgetItem* parent, const nlohmann::ordered_json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto* row = new QTreeWidgetItem(parent, {QString::fromStdString(it.key())});
    if (it->is_object())
      AddRows(row, *it);
    else
      row->setText(1, ValueText(*it));
  }
}

void CollectText(const QTreeWidgetItem* item, const QString& prefix, QStringList& out) {
  const QString key = prefix.isEmpty() ? item->text(0) : prefix + "/" + item->text(0);
  // Only leaves are written, with their ancestors in the key: width 640 under "file" gives
  // "file/width: 640". A group without children still gets a line.
  if (item->childCount() == 0) out << key + ": " + item->text(1);
  for (int i = 0; i < item->childCount(); ++i) CollectText(item->child(i), key, out);
}

}  // namespace

TInfoPanel::TInfoPanel(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  setHeaderLabels({tr("Field"), tr("Value")});
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);  // the window's keys stay with the strip
}

void TInfoPanel::ShowFile(const QString& name) {
  name_ = name;
  stale_ = true;
  if (isVisible()) Fill();
}

void TInfoPanel::showEvent(QShowEvent* e) {
  QTreeWidget::showEvent(e);
  if (stale_) Fill();
}

void TInfoPanel::Fill() {
  // Cleared before the early returns, so an empty name or a failed read is not tried again at each
  // show.
  stale_ = false;
  clear();
  if (name_.isEmpty()) return;
  std::string file;
  int frame = -1;
  SplitStripName(StripNameBytes(name_), file, frame);
  ZIziraRiZE io;
  TIOParams& p = io.Params();
  // Metadata and frame index are requested before ParamsFromFile, which reads with them; a
  // negative frame leaves the index untouched.
  p.GetMetaData = true;
  if (frame >= 0) p.SetImageIndex(frame);
  const bool ok = io.ParamsFromFile(file);
  auto* general = new QTreeWidgetItem(this, {tr("file")});
  auto add = [general](const QString& key, const QString& value) {
    new QTreeWidgetItem(general, {key, value});
  };
  // Added before the result is checked, so a failed read still shows the name beside its reason.
  add(QStringLiteral("name"), name_);
  if (!ok) {
    add(QStringLiteral("reason"), QString::fromStdString(io.AbortReason()));
    expandAll();
    return;
  }
  const TIEFileFormatInfo* format = FormatInfoById(p.FileType);
  add(QStringLiteral("file_type_name"), format ? QString::fromStdString(format->FullName) : tr("unknown"));
  add(QStringLiteral("width"), QString::number(p.Width));
  add(QStringLiteral("height"), QString::number(p.Height));
  add(QStringLiteral("bits_per_sample"), QString::number(p.BitsPerSample));
  add(QStringLiteral("samples_per_pixel"), QString::number(p.SamplesPerPixel));
  add(QStringLiteral("dpi_x"), QString::number(p.DpiX()));
  add(QStringLiteral("dpi_y"), QString::number(p.DpiY()));
  add(QStringLiteral("image_index"), QString::number(p.ImageIndex()));
  add(QStringLiteral("image_count"), QString::number(p.ImageCount()));
  const nlohmann::ordered_json tree = FormatTree(p, false);
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    auto* group = new QTreeWidgetItem(this, {QString::fromStdString(it.key())});
    if (it->is_object())
      AddRows(group, *it);
    else
      group->setText(1, ValueText(*it));
  }
  expandAll();
}

QString TInfoPanel::Text() const {
  QStringList lines;
  for (int i = 0; i < topLevelItemCount(); ++i) CollectText(topLevelItem(i), QString(), lines);
  return lines.join('\n');
}

}  // namespace lightbox
