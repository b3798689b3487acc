// TInfoPanel: the selected file's metadata beside the viewer, the same fields `lightbox-probe info
// --params-only` prints (size and depth, the format's own parameters, EXIF, GPS, IPTC, XMP, ICC, DICOM...),
// one expandable group each. It reads the file's header itself, so it describes the file whatever the strip
// decoded (a thumbnail, a cached one).
#pragma once

#include <QString>
#include <QTreeWidget>

namespace lightbox {

class TInfoPanel : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TInfoPanel(QWidget* parent = nullptr);

  // Describes a strip name ("a.jpg", or "a.tif::3" for a frame); an empty name clears the panel. The file
  // is read only while the panel is shown (otherwise it is read when the panel is next shown).
  void ShowFile(const QString& name);
  QString FileName() const { return name_; }
  // Every row as "group/field: value", one per line (tests, copying).
  QString Text() const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void Fill();
  QString name_;
  bool stale_ = false;
};

}  // namespace lightbox
