#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/file_error.h"
#include "platform/file_names.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

#ifdef _WIN32
// The C runtime's reads and writes take an unsigned count; a gibibyte at a
// time keeps well inside it.
constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;
#endif

std::int64_t readOnce(int fd, char* out, std::int64_t count, std::int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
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

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::error_code File::close() {
  if (fd_ < 0) return {};
#ifdef _WIN32
  const int rc = ::_close(fd_);
#else
  const int rc = ::close(fd_);
#endif
  fd_ = -1;
  return rc == 0 ? std::error_code() : lastError();
}

File openForReading(const std::string& path, std::error_code& error) {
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
  const int flags = ::fcntl(file.descriptor(), F_GETFL);
  if (flags < 0 || ::fcntl(file.descriptor(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = lastError();
    return File();
  }
  error.clear();
  return file;
#endif
}

File openRegularFile(const std::string& path, std::error_code& error) {
  File file = openForReading(path, error);
  if (error) return file;
  const FileStatus status = statusOf(file, error);
  if (error) return File();
  if (status.type == FileType::Regular) return file;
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
  if ((info.st_mode & _S_IFMT) == _S_IFREG) {
    result.type = FileType::Regular;
  } else if ((info.st_mode & _S_IFMT) == _S_IFDIR) {
    result.type = FileType::Directory;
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
#endif
  error.clear();
  result.length = static_cast<std::int64_t>(info.st_size);
  return result;
}

std::int64_t readAt(const File& file, std::int64_t offset, void* out, std::int64_t count,
                    std::error_code& error) {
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

std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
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

File createExclusive(const std::string& path, std::error_code& error) {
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

File createUnique(const std::function<std::string()>& nextName, std::string& chosen,
                  std::error_code& error) {
  for (int attempt = 0;; ++attempt) {
    chosen = nextName();
    File file = createExclusive(chosen, error);
    if (!error || error != std::errc::file_exists || attempt == 99) return file;
  }
}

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
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != ::geteuid();
#endif
}

std::error_code renameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // The system's own code, which the C++ library would turn into an I/O error;
  // a name past the limits may be reported as some other failure.
  if (pathTooLong(to)) return std::make_error_code(std::errc::filename_too_long);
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

std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                        std::int64_t outOffset, std::int64_t count, std::error_code& error) {
  error.clear();
#if defined(__linux__)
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

}  // namespace mabrel
