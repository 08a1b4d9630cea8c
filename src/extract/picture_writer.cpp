#include "extract/picture_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/file_error.h"
#include "platform/file_names.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

[[noreturn]] void failRead(std::error_code code) {
  throw CopyFailure(CopyFailure::Side::Read, code);
}
[[noreturn]] void failWrite(std::error_code code) {
  throw CopyFailure(CopyFailure::Side::Write, code);
}
[[noreturn]] void failShort() { throw CopyFailure(CopyFailure::Side::Read, {}, true); }

// A file descriptor closed on every path out of the copy.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the system reports a failure (a write that it had
  // deferred, as network file systems do).
  bool close() {
    if (fd_ < 0) return true;
#ifdef _WIN32
    const int rc = ::_close(fd_);
#else
    const int rc = ::close(fd_);
#endif
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

int openForReading(const std::string& path) {
#ifdef _WIN32
  return ::_wopen(toPath(path).c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

// Creates a file that must not exist yet, with the usual permissions (the
// process's umask applies, as for any file the user creates).
int createExclusive(const std::string& path) {
#ifdef _WIN32
  return ::_wopen(toPath(path).c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

std::int64_t readAt(int fd, char* out, std::int64_t count, std::int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_read(fd, out, static_cast<unsigned>(count));
#else
  return ::pread(fd, out, static_cast<std::size_t>(count), static_cast<off_t>(offset));
#endif
}

std::int64_t writeAt(int fd, const char* data, std::int64_t count, std::int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_write(fd, data, static_cast<unsigned>(count));
#else
  return ::pwrite(fd, data, static_cast<std::size_t>(count), static_cast<off_t>(offset));
#endif
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(toPath(path), ignored);
}

}  // namespace

CopyFailure::CopyFailure(Side side, std::error_code code, bool shortRead)
    : std::runtime_error(shortRead ? "short read"
                                   : (side == Side::Read ? "read: " : "write: ") + code.message()),
      side_(side),
      code_(code),
      shortRead_(shortRead) {}

PictureWriter::PictureWriter(CopyMethod method) : method_(method), names_(std::random_device{}()) {}

namespace {
// The kernel copies out of the page cache markedly slower into a misaligned
// buffer, and a plain allocation of this size is not page-aligned.
constexpr std::size_t kBlockAlign = 4096;

// The longest file name most file systems take (NAME_MAX), and the longest
// path Linux takes (PATH_MAX less the terminating NUL), in bytes. Elsewhere the
// limits count UTF-16 units, of which a name never has more than bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxPathBytes = 4095;
}  // namespace

void PictureWriter::AlignedDelete::operator()(char* p) const {
  ::operator delete[](p, std::align_val_t(kBlockAlign));
}

void PictureWriter::releaseBuffer() { block_.reset(); }

std::string PictureWriter::temporaryName(const std::string& target) {
  std::size_t cut = target.rfind(kSeparator);
#ifdef _WIN32
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && (cut == std::string::npos || slash > cut)) cut = slash;
#endif
  const std::size_t nameStart = cut == std::string::npos ? 0 : cut + 1;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx.part",
                static_cast<unsigned long long>(names_() & 0xFFFFFFFFFFFFull));
  const std::size_t extra = 1 + std::strlen(suffix);
  // The temporary name is longer than the picture's, so a picture whose name
  // or path is near the system's limit would fail on it alone: it borrows only
  // as much of the picture's name as keeps it within both limits, cut where a
  // character begins.
  std::size_t keep = target.size() - nameStart;
  keep = std::min(keep, kMaxNameBytes > extra ? kMaxNameBytes - extra : 0);
  if (nameStart + extra + keep > kMaxPathBytes) {
    keep = kMaxPathBytes > nameStart + extra ? kMaxPathBytes - nameStart - extra : 0;
  }
  while (keep > 0 && (static_cast<unsigned char>(target[nameStart + keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return target.substr(0, nameStart) + "." + target.substr(nameStart, keep) + suffix;
}

void PictureWriter::write(const std::string& source, std::int64_t offset, std::int64_t length,
                          const std::string& target) {
  // Windows may report a name past its limits as some other failure.
  if (pathTooLong(target)) failWrite(std::make_error_code(std::errc::filename_too_long));
  Descriptor in(openForReading(source));
  if (in.get() < 0) failRead(lastFileError(source));

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporaryName(target);
    fd = createExclusive(temporary);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) failWrite(lastFileError(temporary));
  }
  Descriptor out(fd);
  try {
    copyBytes(in.get(), out.get(), offset, length);
    in.close();
    if (!out.close()) failWrite(lastError());
    std::error_code renamed;
    std::filesystem::rename(toPath(temporary), toPath(target), renamed);
    if (renamed) failWrite(renamed);
  } catch (...) {
    out.close();
    removeQuietly(temporary);
    throw;
  }
}

void PictureWriter::copyBytes(int in, int out, std::int64_t offset, std::int64_t length) {
  std::int64_t done = 0;
#if defined(__linux__)
  if (method_ == CopyMethod::Auto && offset % kBlockAlign == 0) {
    // The kernel copies without passing the bytes through this process (and
    // shares extents where the file system can). From a misaligned offset it
    // copies slower than the block copy does, and no file system can share
    // extents there, so only aligned pictures go this way. Any failure other than a
    // full disk hands over to the block copy, which then either manages or
    // names the side that failed precisely; so does a zero return, which some
    // kernels give for files they cannot copy this way.
    loff_t from = offset;
    while (done < length) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 30));
      const ssize_t got = ::copy_file_range(in, &from, out, nullptr, want, 0);
      if (got > 0) {
        done += got;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == ENOSPC || errno == EDQUOT)) failWrite(lastError());
      break;
    }
  }
#endif
  if (done < length) copyBlocks(in, out, offset, length, done);
}

void PictureWriter::copyBlocks(int in, int out, std::int64_t offset, std::int64_t length,
                               std::int64_t done) {
  if (!block_) {
    block_.reset(new (std::align_val_t(kBlockAlign)) char[static_cast<std::size_t>(kBlockSize)]);
  }
  while (done < length) {
    const std::int64_t want = std::min<std::int64_t>(length - done, kBlockSize);
    const std::int64_t got = readAt(in, block_.get(), want, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      failRead(lastError());
    }
    if (got == 0) failShort();
    for (std::int64_t put = 0; put < got;) {
      const std::int64_t wrote = writeAt(out, block_.get() + put, got - put, done + put);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        failWrite(lastError());
      }
      put += wrote;
    }
    done += got;
  }
}

}  // namespace mabrel
