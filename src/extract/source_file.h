// SourceFile: positioned reads from a file named by UTF-8 text.
//
// The file is opened on the first read after construction or after close(),
// and stays open until close() or destruction, so callers decide how long it
// is held open (the scanner closes it before every call to its host). Sizes and
// offsets are 64-bit. Failures throw std::system_error whose code is the
// system's error and whose what() begins with the path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_access.h"
#include "platform/mapped_bytes.h"

namespace mabrel {

class SourceFile {
 public:
  explicit SourceFile(std::string path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  const std::string& path() const { return path_; }

  // Opens the file unless it is open already. Only a regular file opens: a
  // folder throws is_a_directory, anything else (a named pipe, a device)
  // invalid_argument, without waiting for the open.
  void open();
  void close();

  // Reads up to `count` bytes at `offset` into `out`; returns how many were
  // read, fewer only at the end of the file.
  std::int64_t readAt(std::int64_t offset, void* out, std::int64_t count);

  // The `count` bytes at `offset`, all within the file's length, where they
  // lie (platform/mapped_bytes): empty when the system maps none, and the
  // caller then reads them.
  MappedBytes mapAt(std::int64_t offset, std::int64_t count);

  // The file's length in bytes.
  std::int64_t length();

 private:
  std::string path_;
  File file_;
};

}  // namespace mabrel
