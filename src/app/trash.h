// The desktop's trash (the freedesktop trash: files/ and info/*.trashinfo in $XDG_DATA_HOME/Trash, or in
// the .Trash-$uid folder at the top of another file system), with the way back.
#pragma once

#include <QString>

namespace lightbox {

// A file moved to the trash, and where it came from.
struct TTrashedFile {
  QString Original;  // where it was
  QString InTrash;   // where it is now: .../files/NAME
  QString Info;      // the record beside: .../info/NAME.trashinfo
};

// Moves path to the trash of its file system; false with why.
bool MoveFileToTrash(const QString& path, TTrashedFile& trashed, QString& why);
// Moves a trashed file back to where it was and deletes its record; false with why (a file of that name
// has appeared there, the trashed file is gone...), leaving everything as it was.
bool RestoreFromTrash(const TTrashedFile& trashed, QString& why);

}  // namespace lightbox
