#include "extract/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/file_error.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

[[noreturn]] void fail(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

SourceFile::SourceFile(std::string path) : path_(std::move(path)) {}

SourceFile::~SourceFile() { close(); }

void SourceFile::open() {
  if (fd_ >= 0) return;
#ifdef _WIN32
  fd_ = ::_wopen(toPath(path_).c_str(), _O_RDONLY | _O_BINARY);
#else
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd_ < 0) throw std::system_error(lastFileError(path_), path_);
}

void SourceFile::close() {
  if (fd_ < 0) return;
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
  fd_ = -1;
}

std::int64_t SourceFile::readAt(std::int64_t offset, void* out, std::int64_t count) {
  open();
  auto* dst = static_cast<char*>(out);
  std::int64_t done = 0;
  while (done < count) {
#ifdef _WIN32
    if (::_lseeki64(fd_, offset + done, SEEK_SET) < 0) fail(errno, path_);
    const int chunk = static_cast<int>(std::min<std::int64_t>(count - done, 1 << 30));
    const auto got = ::_read(fd_, dst + done, chunk);
#else
    const auto got = ::pread(fd_, dst + done, static_cast<std::size_t>(count - done),
                             static_cast<off_t>(offset + done));
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::int64_t SourceFile::length() {
  open();
#ifdef _WIN32
  struct _stat64 info;
  if (::_fstat64(fd_, &info) != 0) fail(errno, path_);
  if ((info.st_mode & _S_IFREG) == 0) fail(EISDIR, path_);
#else
  struct stat info;
  if (::fstat(fd_, &info) != 0) fail(errno, path_);
  if (S_ISDIR(info.st_mode)) fail(EISDIR, path_);
  if (!S_ISREG(info.st_mode)) fail(EINVAL, path_);
#endif
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace mabrel
