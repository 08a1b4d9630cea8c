/*
 * Opens, reads, writes, creates, renames and removes files, through the C runtime and Win32 on
 * Windows and through POSIX calls elsewhere. The basic operations go through fileSystem(), which
 * gives the real FileSystem or the replacement a FileSystemOverride has installed; status checks,
 * renames and removals go straight to the system. A process-wide list of pins, filled by FilePin
 * and guarded by one mutex, lets openRegularFile refuse a path that now holds another file. On
 * POSIX the operations that take a Folder work from its open descriptor, so they stay in that
 * folder even if its path changes; on Windows they rebuild the path from its name.
 */
#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "platform/file_error.h"
#include "platform/file_names.h"
#include "platform/mapped_bytes.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

// Call this straight after the failing call, since a later one, even a close, may overwrite errno.
// The generic category lets callers compare the result with std::errc values.
std::error_code lastError() { return {errno, std::generic_category()}; }

#ifdef _WIN32
// The C runtime's reads and writes take an unsigned count; a gibibyte at a
// time keeps well inside it.
constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;
#endif

// Makes one transfer, which may bring fewer bytes than asked; readAt loops over it. On Windows the
// seek and the read share the descriptor's position, so calls on one descriptor must not overlap
// there; pread leaves the position alone.
std::int64_t readOnce(int fd, char* out, std::int64_t count, std::int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  // The count is limited before the cast: 3 GiB asks for 1 GiB here, while casting 4 GiB directly
  // would give 0 and look like the end of the file.
  return ::_read(fd, out, static_cast<unsigned>(std::min(count, kMaxTransfer)));
#else
  return ::pread(fd, out, static_cast<std::size_t>(count), static_cast<off_t>(offset));
#endif
}

std::int64_t writeOnce(int fd, const char* data, std::int64_t count, std::int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_write(fd, data, static_cast<unsigned>(std::min(count, kMaxTransfer)));
#else
  return ::pwrite(fd, data, static_cast<std::size_t>(count), static_cast<off_t>(offset));
#endif
}

// Null stands for the real file system. The atomic covers the pointer alone, not the lifetime of
// the object it points to.
std::atomic<FileSystem*>& installedFileSystem() {
  static std::atomic<FileSystem*> installed{nullptr};
  return installed;
}

// Error categories are equal only when they are the same object, so fileChangedError() must hand
// out one shared instance for its codes to compare equal.
class FileChangedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mabrel.file_changed"; }
  std::string message(int) const override { return "another file stands under the name"; }
};

// One entry per living FilePin. The id tells apart two pins of the same path and identity, so that
// ending one leaves the other in force.
struct Pin {
  std::uint64_t id;
  std::string path;
  FileIdentity identity;
};

std::mutex& pinsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Pin>& pins() {
  static std::vector<Pin> all;
  return all;
}

// Fails `file` with fileChangedError() when `path` is pinned to another file.
void checkPins(const std::string& path, File& file, const FileIdentity& identity,
               std::error_code& error) {
  std::lock_guard lock(pinsMutex());
  // A path may be pinned more than once and the file must agree with each pin, so a match does not
  // end the loop. Paths are compared as text: a pin on "a/b" does not apply to an open of "./a/b".
  for (const Pin& pin : pins()) {
    if (pin.path != path) continue;
    if (identity != pin.identity) {
      error = fileChangedError();
      // Assigning an empty File closes the descriptor, so the caller cannot read from the wrong
      // file by overlooking the error.
      file = File();
      return;
    }
  }
}

}  // namespace

// The pointer is looked up on each call, so an override also takes effect for files that were
// opened before it.
FileSystem& fileSystem() {
  static FileSystem system;
  FileSystem* installed = installedFileSystem().load();
  return installed ? *installed : system;
}

// Overrides nest by remembering what they replaced, so they must end in reverse order: with A and
// then B installed, ending A first would let B's destructor put A's replacement back. The
// replacement is not owned and must outlive the override.
FileSystemOverride::FileSystemOverride(FileSystem& replacement)
    : previous_(installedFileSystem().exchange(&replacement)) {}

FileSystemOverride::~FileSystemOverride() { installedFileSystem().store(previous_); }

FilePin::FilePin(std::string path, FileIdentity identity, File opened) {
#ifdef _WIN32
  // An open C runtime handle would keep the file from being renamed or removed on Windows, so only
  // the identity is kept there.
  opened.close();
#else
  // While the file is held open its inode number cannot pass to a new file, so an equal identity
  // really means the same file.
  held_ = std::move(opened);
#endif
  std::lock_guard lock(pinsMutex());
  // The counter is guarded by the lock taken just above. Ids start at 1 and are not reused.
  static std::uint64_t next = 0;
  id_ = ++next;
  pins().push_back({id_, std::move(path), identity});
}

// The entry leaves the list before the member held_ is destroyed, so on POSIX a listed pin still
// has its inode held.
FilePin::~FilePin() {
  std::lock_guard lock(pinsMutex());
  std::erase_if(pins(), [&](const Pin& pin) { return pin.id == id_; });
}

std::error_code fileChangedError() {
  static const FileChangedCategory category;
  // The value must not be 0, which std::error_code treats as success.
  return {1, category};
}

// The result of closing is lost here; a writer that must know whether it failed calls close()
// first.
File::~File() { close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a file to itself would close its descriptor and leave it empty.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Calling it again does nothing and reports no error.
std::error_code File::close() {
  if (fd_ < 0) return {};
#ifdef _WIN32
  const int rc = ::_close(fd_);
#else
  const int rc = ::close(fd_);
#endif
  // Cleared even when closing failed: the number may already be free, and a second close could hit
  // a file that another thread has just opened under it.
  fd_ = -1;
  return rc == 0 ? std::error_code() : lastError();
}

File openForReading(const std::string& path, std::error_code& error) {
  return fileSystem().openForReading(path, error);
}

std::int64_t readAt(const File& file, std::int64_t offset, void* out, std::int64_t count,
                    std::error_code& error) {
  return fileSystem().readAt(file, offset, out, count, error);
}

std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
                        std::int64_t count) {
  return fileSystem().writeAt(file, offset, data, count);
}

File createExclusive(const std::string& path, std::error_code& error) {
  return fileSystem().createExclusive(path, error);
}

std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                        std::int64_t outOffset, std::int64_t count, std::error_code& error) {
  return fileSystem().kernelCopy(in, inOffset, out, outOffset, count, error);
}

// Opens whatever the name holds; on POSIX that may be a directory or a device. openRegularFile is
// the one that turns these away.
File FileSystem::openForReading(const std::string& path, std::error_code& error) {
#ifdef _WIN32
  const int fd = ::_wopen(toPath(path).c_str(), _O_RDONLY | _O_BINARY);
  error = fd < 0 ? lastFileError(path) : std::error_code();
  return File(fd);
#else
  // Without O_NONBLOCK, opening a named pipe waits for a writer, for ever if
  // none comes. Reads go back to waiting once the file is open.
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.isOpen()) {
    error = lastError();
    return file;
  }
  // Of the flags F_SETFL sets, it was opened with O_NONBLOCK alone.
  if (::fcntl(file.descriptor(), F_SETFL, 0) < 0) {
    // The error is taken before `file` goes out of scope, because closing it could change errno.
    error = lastError();
    return File();
  }
  error.clear();
  return file;
#endif
}

// Opens first and then checks the opened file, not the name, so the type and identity tested
// belong to the very file that will be read, even if the name changes hands in between.
File openRegularFile(const std::string& path, std::error_code& error) {
  File file = openForReading(path, error);
  if (error) return file;
  const FileStatus status = statusOf(file, error);
  if (error) return File();
  if (status.type == FileType::Regular) {
    checkPins(path, file, status.identity, error);
    return file;
  }
  error = std::make_error_code(status.type == FileType::Directory ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument);
  return File();
}

FileStatus statusOf(const File& file, std::error_code& error) {
  FileStatus result;
#ifdef _WIN32
  struct _stat64 info;
  if (::_fstat64(file.descriptor(), &info) != 0) {
    error = lastError();
    return result;
  }
  // The format bits form one field rather than separate flags, so they are masked and compared as
  // a whole.
  if ((info.st_mode & _S_IFMT) == _S_IFREG) {
    result.type = FileType::Regular;
  } else if ((info.st_mode & _S_IFMT) == _S_IFDIR) {
    result.type = FileType::Directory;
  }
  // The C runtime gives no inode; the system's file index is the same.
  BY_HANDLE_FILE_INFORMATION about;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.descriptor()));
  // If this lookup fails, the identity keeps its default value and the call still succeeds.
  if (handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &about)) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    result.identity = {about.dwVolumeSerialNumber,
                       std::uint64_t{about.nFileIndexHigh} << 32 | about.nFileIndexLow};
  }
#else
  struct stat info;
  if (::fstat(file.descriptor(), &info) != 0) {
    error = lastError();
    return result;
  }
  if (S_ISREG(info.st_mode)) {
    result.type = FileType::Regular;
  } else if (S_ISDIR(info.st_mode)) {
    result.type = FileType::Directory;
  }
  // Inode numbers are unique only within one device, so the device is part of the identity.
  result.identity = {static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
#endif
  error.clear();
  result.length = static_cast<std::int64_t>(info.st_size);
  return result;
}

// Reads until `count` bytes are in or the file ends, so a short result without an error means the
// end. With 10 bytes in the file, offset 6 and count 8, the first read brings 4, the next at
// offset 10 brings 0, and 4 is returned. After an error the result still counts the bytes read
// before it.
std::int64_t FileSystem::readAt(const File& file, std::int64_t offset, void* out,
                                std::int64_t count, std::error_code& error) {
  error.clear();
  auto* dst = static_cast<char*>(out);
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t got = readOnce(file.descriptor(), dst + done, count - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = lastError();
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

MappedBytes FileSystem::mapAt(const File& file, std::int64_t offset, std::int64_t count) {
  return MappedBytes::map(file, offset, count);
}

// Repeats short writes from where they stopped. Unlike readAt it gives no count: after an error,
// some leading bytes may already be in the file.
std::error_code FileSystem::writeAt(const File& file, std::int64_t offset, const void* data,
                                    std::int64_t count) {
  const auto* src = static_cast<const char*>(data);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t wrote =
        writeOnce(file.descriptor(), src + done, count - done, offset + done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    done += wrote;
  }
  return {};
}

// Never opens a file that is already there; file_exists tells createUnique to try another name. On
// POSIX the mode 0666 is reduced by the process's umask.
File FileSystem::createExclusive(const std::string& path, std::error_code& error) {
#ifdef _WIN32
  // Windows may report a name past its limits as some other failure.
  if (pathTooLong(path)) {
    error = std::make_error_code(std::errc::filename_too_long);
    return File();
  }
  const int fd = ::_wopen(toPath(path).c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL,
                          _S_IREAD | _S_IWRITE);
  // An existing name stays file_exists, which createUnique looks for; any
  // other failure keeps the system's own code.
  error = fd >= 0 ? std::error_code() : errno == EEXIST ? lastError() : lastFileError(path);
  return File(fd);
#else
  // O_EXCL with O_CREAT also refuses a symbolic link of the name, even a
  // dangling one, rather than creating the file it points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  error = fd < 0 ? lastError() : std::error_code();
  return File(fd);
#endif
}

// Tries up to 100 names, attempts 0 to 99, and goes on only when the name was taken; any other
// error ends it at once. `chosen` holds the last name tried, even on failure.
File createUnique(const std::function<std::string()>& nextName, std::string& chosen,
                  std::error_code& error) {
  for (int attempt = 0;; ++attempt) {
    chosen = nextName();
    File file = createExclusive(chosen, error);
    if (!error || error != std::errc::file_exists || attempt == 99) return file;
  }
}

// On POSIX a rename needs rights on the folder, not on the file it replaces, so a read-only file
// would be replaced without complaint; this check is what notices it. An empty result means no
// objection, not that the replacement will succeed: a missing name, a folder and, on POSIX, a
// symbolic link all pass.
std::error_code checkReplaceable(const std::string& path) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
#ifdef _WIN32
  struct _stat64 info;
  if (::_wstat64(toPath(path).c_str(), &info) != 0) return {};
  if ((info.st_mode & _S_IFMT) == _S_IFDIR) return {};
  return (info.st_mode & _S_IWRITE) == 0 ? denied : std::error_code();
#else
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return {};
  // The system grants root write access whatever the mode says, so the bits are read instead: 0444
  // is denied, 0644 passes.
  if (::geteuid() == 0) {
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? denied : std::error_code();
  }
  // The effective ids decide, as for the open that would write the file; a
  // read-only disk is told as such.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
  if (errno == EROFS) return lastError();
  return errno == EACCES || errno == EPERM ? denied : std::error_code();
#endif
}

bool isOtherUsersLink(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  struct stat info;
  // lstat looks at the link itself, not at its target. A path that cannot be examined answers
  // false.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != ::geteuid();
#endif
}

std::error_code renameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // The system's own code, which the C++ library would turn into an I/O error;
  // a name past the limits may be reported as some other failure.
  if (pathTooLong(to)) return std::make_error_code(std::errc::filename_too_long);
  // Copying is not allowed by the flags, so a move to another volume fails instead of becoming a
  // slow copy that could stop halfway.
  if (::MoveFileExW(toPath(from).c_str(), toPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return windowsFileError(::GetLastError(), to);
#endif
  std::error_code error;
  std::filesystem::rename(toPath(from), toPath(to), error);
  return error;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(toPath(path), ignored);
}

// Copies at most 1 GiB per call and may stop short, so the caller must repeat it with advanced
// offsets. A 0 without an error only says that nothing was copied, at the end of the source or
// because the system lacks the call.
std::int64_t FileSystem::kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                                    std::int64_t outOffset, std::int64_t count,
                                    std::error_code& error) {
  error.clear();
#if defined(__linux__)
  // With offsets passed by pointer, the kernel advances these copies and leaves the positions of
  // both descriptors alone.
  loff_t from = inOffset;
  loff_t to = outOffset;
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 30));
  for (;;) {
    const ssize_t got = ::copy_file_range(in.descriptor(), &from, out.descriptor(), &to, want, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = lastError();
    return 0;
  }
#else
  (void)in, (void)inOffset, (void)out, (void)outOffset, (void)count;
  return 0;
#endif
}

Folder::~Folder() {
#ifndef _WIN32
  if (fd_ >= 0) ::close(fd_);
#endif
}

// open_ is moved along with fd_ because on Windows the descriptor is -1 even for an open folder.
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      open_(std::exchange(other.open_, false)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

File FileSystem::createIn(const Folder& folder, const std::string& name, std::error_code& error) {
#ifdef _WIN32
  // The qualified name calls this class's own createExclusive, even where a derived class
  // overrides it.
  return FileSystem::createExclusive(folder.pathOf(name), error);
#else
  const int fd = ::openat(folder.descriptor(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  error = fd < 0 ? lastError() : std::error_code();
  return File(fd);
#endif
}

// The file has no name until nameIn links it, and vanishes if it is closed before that. O_EXCL is
// left out because with O_TMPFILE it would forbid the later link.
File FileSystem::createUnnamedIn(const Folder& folder, std::error_code& error) {
#if defined(O_TMPFILE) && !defined(_WIN32)
  // The file is named through its link in /proc (linkat by descriptor alone
  // needs a privilege): without /proc it could not be named.
  static const bool procLinks = ::access("/proc/self/fd", X_OK) == 0;
  if (procLinks) {
    const int fd = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    error = fd < 0 ? lastError() : std::error_code();
    return File(fd);
  }
#else
  (void)folder;
#endif
  error = std::make_error_code(std::errc::operation_not_supported);
  return File();
}

std::error_code FileSystem::nameIn(const Folder& folder, const File& file,
                                   const std::string& name) {
#if defined(O_TMPFILE) && !defined(_WIN32)
  const std::string link = "/proc/self/fd/" + std::to_string(file.descriptor());
  // AT_SYMLINK_FOLLOW makes the link lead to the open file; without it the entry in /proc itself
  // would be linked. A name that exists is not replaced but fails with file_exists.
  return ::linkat(AT_FDCWD, link.c_str(), folder.descriptor(), name.c_str(), AT_SYMLINK_FOLLOW) == 0
             ? std::error_code()
             : lastError();
#else
  (void)folder;
  (void)file;
  (void)name;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code FileSystem::makeFolderIn(const Folder& folder, const std::string& name) {
#ifdef _WIN32
  std::error_code error;
  // create_directory returns false without an error when the folder is already there. That becomes
  // file_exists, as mkdirat reports it, so openSubfolder can tell a new folder from an old one.
  if (!std::filesystem::create_directory(toPath(folder.pathOf(name)), error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  return error;
#else
  return ::mkdirat(folder.descriptor(), name.c_str(), 0777) == 0 ? std::error_code() : lastError();
#endif
}

// An empty path opens the current folder but stays empty in the Folder. On Linux the O_PATH
// descriptor serves only as a base for other calls; listing the folder takes a second open, as in
// removeStaleTemporaries.
Folder openFolder(const std::string& path, std::error_code& error) {
  const std::string named = path.empty() ? std::string() : withSeparator(path);
#ifdef _WIN32
  std::error_code statusError;
  const auto status = std::filesystem::status(toPath(path.empty() ? "." : path), statusError);
  if (std::filesystem::is_directory(status)) {
    error.clear();
    return Folder(named, -1);
  }
  error = std::filesystem::exists(status) ? std::make_error_code(std::errc::not_a_directory)
          : statusError ? statusError
                        : std::make_error_code(std::errc::no_such_file_or_directory);
  return Folder();
#else
  // A folder the user may write into but not read is still a destination:
  // O_PATH needs neither right.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = lastError();
    return Folder();
  }
  error.clear();
  return Folder(named, fd);
#endif
}

// A closed Folder comes back with `error` set, with `problem` set, or with neither when `create`
// is false and nothing has that name. `created` can be true even when the call then fails, as the
// new folder is not removed again.
Folder openSubfolder(const Folder& parent, const std::string& name, bool create, bool& created,
                     SubfolderProblem& problem, std::error_code& error) {
  created = false;
  problem = SubfolderProblem::None;
  error.clear();
  if (create) {
    const std::error_code made = fileSystem().makeFolderIn(parent, name);
    if (!made) {
      created = true;
    } else if (made != std::errc::file_exists) {
      error = made;
      return Folder();
    }
  }
  const std::string named = withSeparator(parent.pathOf(name));
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(toPath(parent.pathOf(name)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (!create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) return Folder();
    error = windowsFileError(code, parent.pathOf(name));
    return Folder();
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    problem = SubfolderProblem::NotAFolder;
    return Folder();
  }
  return Folder(named, -1);
#else
  // What the name holds, opened without following it; the checks are made
  // on that, not on a look at the name that something could follow.
  const int at = parent.descriptor();
  const int fd = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing name is an ordinary answer only when nothing was to be created; after makeFolderIn
    // it means that the folder has gone again.
    if (errno != ENOENT || create) error = lastError();
    return Folder();
  }
  // From here on `held` owns the descriptor, so each early return closes it.
  Folder held(named, fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    error = lastError();
    return Folder();
  }
  if (S_ISDIR(info.st_mode)) {
    // The owner must be the effective user, with no exception for root: a process running as 0
    // gets OtherUsersFolder for a folder owned by 1000.
    if (info.st_uid == ::geteuid()) return held;
    problem = SubfolderProblem::OtherUsersFolder;
    return Folder();
  }
  if (!S_ISLNK(info.st_mode)) {
    problem = SubfolderProblem::NotAFolder;
    return Folder();
  }
  if (info.st_uid != ::geteuid()) {
    problem = SubfolderProblem::OtherUsersLink;
    return Folder();
  }
  // The user's own link: its target, read from the link that was checked,
  // is the user's choice.
  std::string target(4096, '\0');
  const ssize_t length = ::readlinkat(fd, "", target.data(), target.size());
  // readlinkat cuts a long target without saying so, so a full buffer counts as too long: 4095
  // bytes are accepted, 4096 are not.
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
    error = length < 0 ? lastError() : std::make_error_code(std::errc::filename_too_long);
    return Folder();
  }
  target.resize(static_cast<std::size_t>(length));
  // A relative target is resolved from the folder that holds the link, hence `at`; an absolute one
  // ignores it.
  const int followed = ::openat(at, target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (followed < 0) {
    if (errno == ENOTDIR) {
      problem = SubfolderProblem::NotAFolder;
    } else {
      error = lastError();
    }
    return Folder();
  }
  // The Folder keeps the path through the link, while its descriptor refers to the target.
  return Folder(named, followed);
#endif
}

// Works as createUnique does, but `chosen` is a name within the folder, not a path.
File createUniqueIn(const Folder& folder, const std::function<std::string()>& nextName,
                    std::string& chosen, std::error_code& error) {
  for (int attempt = 0;; ++attempt) {
    chosen = nextName();
    File file = fileSystem().createIn(folder, chosen, error);
    if (!error || error != std::errc::file_exists || attempt == 99) return file;
  }
}

// Follows the same rules as checkReplaceable, looked up from the folder's descriptor; a change to
// one belongs in the other.
std::error_code checkReplaceableIn(const Folder& folder, const std::string& name) {
#ifdef _WIN32
  return checkReplaceable(folder.pathOf(name));
#else
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const int at = folder.descriptor();
  struct stat info;
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return {};
  if (::geteuid() == 0) {
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? denied : std::error_code();
  }
  if (::faccessat(at, name.c_str(), W_OK, AT_EACCESS) == 0) return {};
  if (errno == EROFS) return lastError();
  return errno == EACCES || errno == EPERM ? denied : std::error_code();
#endif
}

File createUnnamedIn(const Folder& folder, std::error_code& error) {
  return fileSystem().createUnnamedIn(folder, error);
}

std::error_code nameIn(const Folder& folder, const File& file, const std::string& name) {
  return fileSystem().nameIn(folder, file, name);
}

// On POSIX the new name changes over in one step, so a reader opening it finds either the old file
// or the new one, never a gap.
std::error_code renameIn(const Folder& folder, const std::string& from, const std::string& to) {
#ifdef _WIN32
  return renameOver(folder.pathOf(from), folder.pathOf(to));
#else
  const int at = folder.descriptor();
  return ::renameat(at, from.c_str(), at, to.c_str()) == 0 ? std::error_code() : lastError();
#endif
}

// On POSIX this leaves folders alone, since unlinkat without AT_REMOVEDIR refuses them, whereas
// removeQuietly also removes an empty one.
void removeQuietlyIn(const Folder& folder, const std::string& name) {
#ifdef _WIN32
  removeQuietly(folder.pathOf(name));
#else
  ::unlinkat(folder.descriptor(), name.c_str(), 0);
#endif
}

// Creates a real file as the test, since a folder can be opened here without the right to write
// into it.
std::error_code probeCreate(const Folder& folder, const std::function<std::string()>& nextName) {
  std::error_code error;
  std::string chosen;
  File probe = createUniqueIn(folder, nextName, chosen, error);
  if (error) return error;
  // Closed before it is removed, because Windows refuses to remove a file that is open this way.
  probe.close();
  removeQuietlyIn(folder, chosen);
  return {};
}

// The lock lasts while the file is open, and removeStaleTemporaries skips a file whose lock it
// cannot get. It does not wait, and a failure is ignored.
void holdAsBeingWritten(const File& file) {
#ifdef _WIN32
  // A file open for writing cannot be removed there: nothing more to do.
  (void)file;
#else
  ::flock(file.descriptor(), LOCK_EX | LOCK_NB);
#endif
}

long currentProcessId() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// Returns how many files went. On POSIX a file goes only when its writer is not running, it is a
// regular file of the user's, its lock is free and the name still leads to it; in doubt it stays.
int removeStaleTemporaries(const Folder& folder,
                           const std::function<bool(const std::string&)>& isTemporary,
                           const std::function<long(const std::string&)>& writerOf) {
  int removed = 0;
#ifdef _WIN32
  (void)writerOf;
  std::error_code error;
  for (std::filesystem::directory_iterator it(toPath(folder.path().empty() ? "." : folder.path()),
                                              error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = fromPath(it->path().filename());
    if (!isTemporary(name) || !it->is_regular_file(error)) continue;
    // One that its writer still holds open refuses to go.
    if (::DeleteFileW(it->path().c_str())) ++removed;
  }
#else
  const int at = folder.descriptor();
  // The folder's own descriptor may be O_PATH, which cannot be listed, and fdopendir takes over
  // the one it is given, so a separate one is opened.
  const int listed = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return 0;
  }
  // Names are gathered first so that removals do not disturb the listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    if (isTemporary(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    // A result of 0 or less means no known writer and must not reach kill, where 0 and negative
    // ids address groups of processes. The lock then decides.
    const long writer = writerOf(name);
    // A process of that id that is there (even one of another user, which
    // refuses the signal) may be the writer.
    if (writer > 0 && (::kill(static_cast<pid_t>(writer), 0) == 0 || errno == EPERM)) continue;
    // O_NONBLOCK keeps a named pipe from stalling the open, and O_NOFOLLOW refuses a symbolic
    // link.
    File file(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) continue;
    struct stat opened;
    if (::fstat(file.descriptor(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid()) {
      continue;
    }
    // A writer of another process namespace holds its lock.
    if (::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name may have passed to another file since the open, so device and inode are compared
    // again before unlinking, while the lock is still held.
    struct stat named;
    if (::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
        ::unlinkat(at, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
#endif
  return removed;
}

}  // namespace mabrel
