// FaultyFileSystem: the system's own file access with faults put in, so that
// a full disk, a refused creation and a file that changes under its reader
// happen for any user and on every platform, where the real ones need root
// (a tiny tmpfs, a read-only mount) or another user. Put in place with
// mabrel::FileSystemOverride; everything else goes to the real files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "platform/file_access.h"

namespace mabrel::testing {

class FaultyFileSystem : public FileSystem {
 public:
  // The disk of the files and folders made under `folder` (a path, UTF-8):
  // once `bytes` have been written to its files in all, a write gets what
  // still fits and then fails with a full disk, as a real one does; while
  // `entries` files and folders are there, making another fails so. What is
  // on the disk is counted afresh each time, so removing files frees room.
  void limitDisk(std::string folder, std::int64_t bytes,
                 std::optional<int> entries = std::nullopt);

  // Every creation of a file or folder under `folder` fails with `error`
  // (permission_denied for a folder the user may not write to,
  // read_only_file_system for a read-only disk).
  void refuseCreation(std::string folder, std::error_code error);

  // No file is made without a name (createUnnamedIn), as on a file system
  // that makes none: the callers take temporary names.
  void refuseUnnamedFiles();

  // No file is mapped (mapAt), as on a system that maps none: the callers
  // read the bytes.
  void refuseMapping();

  // Called before each open for reading of `path` with how many opens of it
  // there were before (0 for the first); it may change or replace the file.
  void onOpen(std::string path, std::function<void(int opensBefore)> change);

  File openForReading(const std::string& path, std::error_code& error) override;
  MappedBytes mapAt(const File& file, std::int64_t offset, std::int64_t count) override;
  std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
                          std::int64_t count) override;
  std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                          std::int64_t outOffset, std::int64_t count,
                          std::error_code& error) override;
  File createExclusive(const std::string& path, std::error_code& error) override;
  File createIn(const Folder& folder, const std::string& name, std::error_code& error) override;
  std::error_code makeFolderIn(const Folder& folder, const std::string& name) override;
  File createUnnamedIn(const Folder& folder, std::error_code& error) override;
  std::error_code nameIn(const Folder& folder, const File& file, const std::string& name) override;

 private:
  bool onDisk(const std::string& path) const;
  // The refusal or full disk a creation of `path` meets, if any; counts the
  // entry otherwise.
  std::error_code creating(const std::string& path);
  // Files made on the disk remember that by their descriptor.
  void created(const File& file, const std::string& path);
  // How many of `count` more bytes fit, when `file` is on the disk.
  std::int64_t room(const File& file, std::int64_t count);
  // An unnamed file on the disk, which no listing of it shows, has written
  // up to `end`.
  void grew(const File& file, std::int64_t end);

  std::mutex mutex_;
  std::string diskFolder_;
  std::int64_t bytes_ = 0;
  std::optional<int> entries_;
  std::set<int> onDisk_;
  std::map<int, std::int64_t> unnamed_;  // the bytes of each unnamed file on the disk
  bool refuseUnnamed_ = false;
  bool refuseMapping_ = false;
  std::string refusedFolder_;
  std::error_code refusal_;
  std::string watched_;
  std::function<void(int)> change_;
  int opens_ = 0;
};

}  // namespace mabrel::testing
