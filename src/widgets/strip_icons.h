// Placeholder icons of the strip: the desktop's icon for a file's type (or a drawn one), fetched on the GUI
// thread and read by decodes on any thread for the entries whose file could not be read.
#pragma once

#include <QImage>
#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lightbox {

class TIEBitmap;

class TStripIcons {
 public:
  // Fetches the icon for fileName's type unless it is known (GUI thread).
  void Ensure(const QString& fileName);
  // The placeholder picture for name (a file or file::frame) and its thumbnail (any thread).
  std::shared_ptr<TIEBitmap> Placeholder(const std::string& name, QImage& thumb) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, QImage> icons_;  // by lower-case file suffix
};

}  // namespace lightbox
