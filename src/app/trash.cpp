#include "app/trash.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lightbox {

bool MoveFileToTrash(const QString& path, TTrashedFile& trashed, QString& why) {
  // Qt follows the trash specification: the home trash for files on its file system, else the other file
  // system's own trash folder, with the .trashinfo record written before the file is moved.
  QFile file(path);
  if (!file.exists()) {
    why = QCoreApplication::translate("TTrash", "The file does not exist.");
    return false;
  }
  if (!file.moveToTrash()) {
    why = file.errorString();
    return false;
  }
  const QFileInfo at(file.fileName());  // now the name in the trash
  trashed.Original = QFileInfo(path).absoluteFilePath();
  trashed.InTrash = at.absoluteFilePath();
  trashed.Info =
      at.dir().absoluteFilePath(QStringLiteral("../info/") + at.fileName() + QStringLiteral(".trashinfo"));
  trashed.Info = QDir::cleanPath(trashed.Info);
  return true;
}

bool RestoreFromTrash(const TTrashedFile& trashed, QString& why) {
  const QByteArray from = QFile::encodeName(trashed.InTrash), to = QFile::encodeName(trashed.Original);
  // A link never replaces a file that has taken the name meanwhile; where the file system has no links,
  // the name is checked just before the move.
  if (::link(from.constData(), to.constData()) == 0) {
    if (::unlink(from.constData()) != 0) {
      const int err = errno;
      ::unlink(to.constData());
      why = QString::fromLocal8Bit(std::strerror(err));
      return false;
    }
  } else {
    const int err = errno;
    if (err == EEXIST || QFileInfo::exists(trashed.Original)) {
      why = QCoreApplication::translate("TTrash", "Another file named %1 is there now.")
                .arg(QFileInfo(trashed.Original).fileName());
      return false;
    }
    if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP) {
      why = QString::fromLocal8Bit(std::strerror(err));
      return false;
    }
    if (std::rename(from.constData(), to.constData()) != 0) {
      why = QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
  }
  QFile::remove(trashed.Info);
  return true;
}

}  // namespace lightbox
