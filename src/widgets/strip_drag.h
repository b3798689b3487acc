// What a thumbnail dragged out of the strip (or copied as a file) carries to a file manager: the entries'
// files as text/uri-list, plus the form GNOME file managers paste from the clipboard.
#pragma once

#include <QMimeData>
#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace lightbox {

// The data for strip entry names: a file is its file:// URI (the name's bytes escaped as they are, so a
// name that is not UTF-8 still names the file), a frame ("a.tif::3") its file, a web address itself, and a
// member of an archive ("b.zip/x.png", or a frame of an archive) a copy of its bytes written under folder
// (the member cannot be named from outside). Names that give nothing are left out; nullptr when none is
// left. why tells about the first left out.
std::unique_ptr<QMimeData> StripDragData(const std::vector<std::string>& names, const QString& folder,
                                         QString* why = nullptr);

}  // namespace lightbox
