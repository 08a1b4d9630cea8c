// InstanceLock on QLockFile.
#include "ui/instance_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace mabrel {

namespace {

// The user's login name, or on Unix the numeric user id when it has none.
QString userName() {
#ifdef Q_OS_UNIX
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name && *entry->pw_name) {
    return QString::fromLocal8Bit(entry->pw_name);
  }
  return QString::number(::geteuid());
#else
  const QString name = qEnvironmentVariable("USERNAME");
  return name.isEmpty() ? QStringLiteral("user") : name;
#endif
}

}  // namespace

InstanceLock::InstanceLock(const QString& path) : file_(path) {
  // The lock is held for as long as the program runs; by default QLockFile
  // would call it stale after 30 seconds and let a second copy take it. With
  // 0 only a holder that no longer runs makes it stale.
  file_.setStaleLockTime(0);
}

bool InstanceLock::acquire() {
  if (file_.isLocked()) return true;
  if (file_.tryLock(0)) return true;
  return file_.error() != QLockFile::LockFailedError;
}

void InstanceLock::release() { file_.unlock(); }

QString InstanceLock::defaultPath() {
  QString folder;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) folder = runtime;
#endif
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(QStringLiteral("mabrel-%1.lock").arg(userName()));
}

}  // namespace mabrel
