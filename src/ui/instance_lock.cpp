// InstanceLock: flock on a per-user file on Unix; on Windows the file held
// open so that no one else may write it.
#include "ui/instance_lock.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>
#endif

namespace mabrel {

#ifdef Q_OS_WIN

namespace {

// Opens the lock file, made if need be, for writing, while letting others
// only read it: fails with ERROR_SHARING_VIOLATION while anyone else has it
// open for writing, as the running copy does. Not inherited by children.
HANDLE openLockFile(const QString& path) {
  return ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void empty(HANDLE file) {
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(file);
}

}  // namespace

struct InstanceLock::Held {
  HANDLE file = INVALID_HANDLE_VALUE;
};

InstanceLock::InstanceLock(const QString& path) : path_(path) {}
InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::acquire() {
  if (held_) return true;
  const QString native = QDir::toNativeSeparators(path_);
  HANDLE file = openLockFile(native);
  DWORD error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (error == ERROR_ACCESS_DENIED) {
    // A file in its place this user may not write (a read-only one):
    // replaced when it can be. A folder there stays.
    const auto* name = reinterpret_cast<const wchar_t*>(native.utf16());
    const DWORD attributes = ::GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        ::SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL) && ::DeleteFileW(name)) {
      file = openLockFile(native);
      error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    // Held open by a running copy: another copy. Any other failure (a missing
    // folder, a folder in the file's place) skips the check.
    return error != ERROR_SHARING_VIOLATION;
  }
  // The holder's id, for whoever looks; the open file itself is what counts.
  const QByteArray pid = QByteArray::number(qint64(::GetCurrentProcessId())) + '\n';
  empty(file);
  DWORD written = 0;
  ::WriteFile(file, pid.constData(), DWORD(pid.size()), &written, nullptr);
  held_ = std::make_unique<Held>();
  held_->file = file;
  return true;
}

void InstanceLock::release() {
  if (!held_) return;
  // The file stays, as on Unix; empty, it names no one.
  empty(held_->file);
  ::CloseHandle(held_->file);
  held_.reset();
}

QString InstanceLock::defaultPath() {
  QString name = qEnvironmentVariable("USERNAME");
  if (name.isEmpty()) name = QStringLiteral("user");
  return QDir(QDir::tempPath()).filePath(QStringLiteral("mabrel-%1.lock").arg(name));
}

#else

namespace {

// Opens the lock file for locking: an existing regular file of this user's,
// else a new one in its place. Anything else there (a file of another user's
// or one this user may not open, a link, a pipe) is removed first; when it
// cannot be, -1.
int openLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        return fd;
      }
      ::close(fd);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

// True when folder is a real folder (not a link) owned by this user that no
// one else may enter, making it so when it is ours but open to others.
bool ownPrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// The user's home folder as the system's user database has it: $HOME is the
// environment's, which differs between starts.
std::string homeFolder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// Whether the open folder fd is one only this user (or, for the home folder
// itself, root) decides what it holds: owned so, and writable by no one else.
bool heldByUser(int fd, bool rootWillDo) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_uid == ::geteuid() || (rootWillDo && info.st_uid == 0)) &&
         (info.st_mode & 022) == 0;
}

// The lock's place under the home folder, home/.cache/mabrel, made where
// missing: every step a folder only the user controls (a link the user made
// may stand for .cache), the last one the user's alone (mode 0700). Nobody
// else can make any of it first. Empty when there is no such place.
std::string homeLockFolder(const std::string& home) {
  if (home.empty()) return {};
  int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || !heldByUser(folder, true)) {
    if (folder >= 0) ::close(folder);
    return {};
  }
  const struct Step {
    const char* name;
    bool linkWillDo;
  } steps[] = {{".cache", true}, {"mabrel", false}};
  for (const Step& step : steps) {
    if (::mkdirat(folder, step.name, 0700) != 0 && errno != EEXIST) {
      ::close(folder);
      return {};
    }
    struct stat entry {};
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (::fstatat(folder, step.name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISLNK(entry.st_mode) && (!step.linkWillDo || entry.st_uid != ::geteuid()))) {
      ::close(folder);
      return {};
    }
    if (!S_ISLNK(entry.st_mode)) flags |= O_NOFOLLOW;
    const int next = ::openat(folder, step.name, flags);
    ::close(folder);
    folder = next;
    if (folder < 0 || !heldByUser(folder, false)) {
      if (folder >= 0) ::close(folder);
      return {};
    }
  }
  struct stat info {};
  const bool alone = ::fstat(folder, &info) == 0 &&
                     ((info.st_mode & 077) == 0 || ::fchmod(folder, 0700) == 0);
  ::close(folder);
  return alone ? home + (home.back() == '/' ? "" : "/") + ".cache/mabrel" : std::string();
}

}  // namespace

struct InstanceLock::Held {
  int fd = -1;
};

InstanceLock::InstanceLock(const QString& path) : path_(path) {}
InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::acquire() {
  if (held_) return true;
  if (path_.isEmpty()) return true;
  const int fd = openLockFile(QFile::encodeName(path_).toStdString());
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    // Held by a running process: another copy. Any other failure (a file
    // system without locks) skips the check.
    return !busy;
  }
  // The holder's id, for whoever looks; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  held_ = std::make_unique<Held>();
  held_->fd = fd;
  return true;
}

void InstanceLock::release() {
  if (!held_) return;
  // The file stays (removing it would let a start that opened it just before
  // lock a file no later start can see); empty, it names no one.
  [[maybe_unused]] const int truncated = ::ftruncate(held_->fd, 0);
  ::close(held_->fd);
  held_.reset();
}

QString InstanceLock::defaultPath() {
  // /tmp itself rather than TMPDIR, and the home folder of the user database
  // rather than HOME: the place must not depend on the environment of the
  // start. Taken by someone else, /tmp's name cannot be the user's; the home
  // folder's place then serves every start alike.
  std::string folder = "/tmp/mabrel-" + std::to_string(::geteuid());
  if (!ownPrivateFolder(folder)) folder = homeLockFolder(homeFolder());
  // No place of the user's alone: acquire() skips the check.
  if (folder.empty()) return {};
  return QFile::decodeName(QByteArray::fromStdString(folder + "/mabrel.lock"));
}

#endif

}  // namespace mabrel
