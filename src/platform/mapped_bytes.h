// A stretch of an open file read where it lies: the system maps the file's
// cached pages into the program, so that a reader that only looks at the
// bytes (a probe searching them) takes them without the copy a read makes,
// which costs more than the search itself.
//
// A mapped file can be cut short by another program while it is read; the
// pages past its new end are then gone, and touching one would end the
// program (SIGBUS). Here they read as zeros instead, and the mapping says it
// was cut, so that its reader ends there as at the end of a read. Linux only:
// elsewhere (and where the file's system maps nothing) nothing is mapped, and
// the caller reads the bytes as before.
#pragma once

#include <cstdint>

#include "platform/file_access.h"

namespace mabrel {

class MappedBytes {
 public:
  MappedBytes() = default;
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  // Maps `count` bytes of `file` at `offset`, all of them within the file's
  // length as last seen; empty when the system maps none of them (no room
  // left among the mappings watched for a cut, a file system that maps
  // nothing, Windows).
  static MappedBytes map(const File& file, std::int64_t offset, std::int64_t count);

  explicit operator bool() const { return data_ != nullptr; }
  const char* data() const { return data_; }
  std::int64_t size() const { return size_; }
  // Whether a page of the stretch was found gone while it was read (the file
  // cut short meanwhile): it read as zeros, as every page after it does.
  bool cut() const;

 private:
  void release();

  void* base_ = nullptr;  // the mapping, from a page's start
  std::int64_t length_ = 0;
  const char* data_ = nullptr;
  std::int64_t size_ = 0;
  int slot_ = -1;  // where it is watched for a cut
};

// The bytes as the file system in use maps them (MappedBytes::map, unless a
// test's file system maps nothing, to have them read).
MappedBytes mapAt(const File& file, std::int64_t offset, std::int64_t count);

}  // namespace mabrel
