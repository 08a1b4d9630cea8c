// File access for the core: opening, positioned reads and writes, creating,
// renaming and removing files named by UTF-8 text.
//
// Every operating-system branch of the core's file access lives here. Failures
// come back as std::error_code values of the generic category (the system's
// errno), so that callers can name the path and give platform/system_reason's
// sentence for them; on Windows a failed open or create keeps the system's own
// code (platform/file_error), which tells the reason more precisely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace mabrel {

// An open file, closed when the object goes. Holds a descriptor of the C
// runtime.
class File {
 public:
  File() = default;
  explicit File(int descriptor) : fd_(descriptor) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Closes the file now. The error is one the system deferred until the
  // close (a write that a network file system reports only then); closing a
  // file that is not open succeeds.
  std::error_code close();

 private:
  int fd_ = -1;
};

enum class FileType { Regular, Directory, Other };

struct FileStatus {
  FileType type = FileType::Other;
  std::int64_t length = 0;  // in bytes; meaningful for a regular file
};

// Opens `path` for reading. The open itself never waits: a named pipe without
// a writer (or a device that would wait for a line) opens at once, and reads
// from the file then wait as usual.
File openForReading(const std::string& path, std::error_code& error);

// Opens `path` for reading, as openForReading does, when what was opened is
// a regular file; checked on the open file, so a name swapped for something
// else just before the open is caught as well. A folder fails with
// is_a_directory, anything else (a pipe, a device, a socket) with
// invalid_argument.
File openRegularFile(const std::string& path, std::error_code& error);

// What the open file is, from the file itself rather than its name.
FileStatus statusOf(const File& file, std::error_code& error);

// Reads up to `count` bytes at `offset` into `out`; returns how many were read,
// fewer only at the end of the file (or after a failure, which sets `error`).
std::int64_t readAt(const File& file, std::int64_t offset, void* out, std::int64_t count,
                    std::error_code& error);

// Writes all `count` bytes of `data` at `offset`.
std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
                        std::int64_t count);

// Creates `path` for writing. It must not exist yet: any file, folder or
// symbolic link of that name makes it fail with file_exists, and a link is
// never followed. The usual permissions apply (the process's umask), as for
// any file the user creates.
File createExclusive(const std::string& path, std::error_code& error);

// Creates a new file, as createExclusive does, under the first name of
// `nextName` that nobody has taken, trying up to a hundred names; `chosen`
// gets the name. For a temporary file beside the one it will replace, so
// `nextName` should give names nobody can guess.
File createUnique(const std::function<std::string()>& nextName, std::string& chosen,
                  std::error_code& error);

// Whether the user may replace the file `path` by writing it anew: nothing
// (no error) when there is no such file or the user may write it;
// permission_denied when the user protected it. Renaming a new file over a
// protected one would succeed where writing it fails, so whoever replaces a
// file asks here first. A folder or a symbolic link of the name counts as
// nothing (a rename replaces the link itself, or fails for the folder).
//
// Root may write any file, so for root a file counts as protected when none of
// its write permissions is set, as after chmod a-w: the only sign of a
// protection root's own rights would override. On Windows a file is protected
// by its read-only attribute.
std::error_code checkReplaceable(const std::string& path);

// True when `path` is a symbolic link made by a user other than the one
// running the program (its effective user): in a folder others may write to,
// such a link may send what is written through it anywhere. False for
// anything else, and for every name on Windows.
bool isOtherUsersLink(const std::string& path);

// Renames `from` to `to`, replacing a file of that name.
std::error_code renameOver(const std::string& from, const std::string& to);

// Removes the file `path` if it is there; failures are ignored.
void removeQuietly(const std::string& path);

// Copies up to `count` bytes from `inOffset` of `in` to `outOffset` of `out`
// inside the kernel, without passing them through this process (and sharing
// extents where the file system can). Returns how many bytes were copied; 0
// when the system copies nothing this way (no such call here, files it cannot
// copy so, or the end of `in`), with `error` set when it failed for a reason
// worth telling (a full disk, for instance).
std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                        std::int64_t outOffset, std::int64_t count, std::error_code& error);

}  // namespace mabrel
