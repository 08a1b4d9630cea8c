/*
 * Puts the configured faults in front of the real file calls; what passes them goes on to
 * FileSystem. A creation asks creating(), runs for real, and then created() notes the descriptor,
 * by which room() later decides how much of a write or kernel copy fits. Bytes of unnamed files
 * are kept in unnamed_, as a walk of the folder cannot see them. The state is guarded by mutex_,
 * which is not held during the real calls.
 */
#include "testing/faulty_file_system.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/mapped_bytes.h"
#include "platform/path_text.h"

namespace mabrel::testing {
namespace {

// A plain text prefix test, so `folder` must end in a separator: "/d/" takes in "/d/a" but not
// "/dx/a". An empty folder matches nothing, so a fault that was not set up does not strike.
bool isUnder(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
}

std::error_code diskFull() { return std::make_error_code(std::errc::no_space_on_device); }

// What the disk holds now: the bytes of its files and how many files and
// folders there are, as a file system counts them.
struct Usage {
  std::int64_t bytes = 0;
  int entries = 0;
};

Usage usage(const std::string& folder) {
  Usage used;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(toPath(folder), error), end;
       !error && it != end; it.increment(error)) {
    ++used.entries;
    if (it->is_regular_file(error)) used.bytes += static_cast<std::int64_t>(it->file_size(error));
  }
  return used;
}

}  // namespace

// Files made before this call are not in onDisk_, so room() lets their writes through in full; set
// the limit first.
void FaultyFileSystem::limitDisk(std::string folder, std::int64_t bytes,
                                 std::optional<int> entries) {
  std::lock_guard lock(mutex_);
  diskFolder_ = withSeparator(std::move(folder));
  bytes_ = bytes;
  entries_ = entries;
}

void FaultyFileSystem::refuseCreation(std::string folder, std::error_code error) {
  std::lock_guard lock(mutex_);
  refusedFolder_ = withSeparator(std::move(folder));
  refusal_ = error;
}

void FaultyFileSystem::refuseUnnamedFiles() {
  std::lock_guard lock(mutex_);
  refuseUnnamed_ = true;
}

void FaultyFileSystem::refuseMapping() {
  std::lock_guard lock(mutex_);
  refuseMapping_ = true;
}

MappedBytes FaultyFileSystem::mapAt(const File& file, std::int64_t offset, std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    if (refuseMapping_) return {};
  }
  return FileSystem::mapAt(file, offset, count);
}

// The path is compared as text, so it must be spelled just as the reader opens it.
void FaultyFileSystem::onOpen(std::string path, std::function<void(int)> change) {
  std::lock_guard lock(mutex_);
  watched_ = std::move(path);
  change_ = std::move(change);
  opens_ = 0;
}

// Takes no lock: creating() and created() call it with mutex_ held, and locking that again would
// deadlock.
bool FaultyFileSystem::onDisk(const std::string& path) const {
  return isUnder(path, diskFolder_);
}

std::error_code FaultyFileSystem::creating(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (isUnder(path, refusedFolder_)) return refusal_;
  if (!onDisk(path) || !entries_) return {};
  // With a limit of 3, a creation passes while 2 entries exist and fails once there are 3.
  return usage(diskFolder_).entries >= *entries_ ? diskFull() : std::error_code();
}

void FaultyFileSystem::created(const File& file, const std::string& path) {
  std::lock_guard lock(mutex_);
  // A descriptor number comes back for later files once closed.
  if (onDisk(path)) {
    onDisk_.insert(file.descriptor());
  } else {
    onDisk_.erase(file.descriptor());
  }
  // The number may have belonged to an unnamed file closed since, whose bytes must not be charged
  // to this one.
  unnamed_.erase(file.descriptor());
}

void FaultyFileSystem::grew(const File& file, std::int64_t end) {
  std::lock_guard lock(mutex_);
  if (const auto it = unnamed_.find(file.descriptor()); it != unnamed_.end()) {
    // The furthest end counts, not the sum: writes ending at 100 and then at 40 leave 100.
    it->second = std::max(it->second, end);
  }
}

std::int64_t FaultyFileSystem::room(const File& file, std::int64_t count) {
  std::lock_guard lock(mutex_);
  if (!onDisk_.count(file.descriptor())) return count;
  std::int64_t used = usage(diskFolder_).bytes;
  for (const auto& [descriptor, bytes] : unnamed_) used += bytes;
  // With a limit of 1000, 900 used and 300 asked for, 100 fit; an overfull disk gives 0, not a
  // negative count.
  return std::clamp<std::int64_t>(bytes_ - used, 0, count);
}

File FaultyFileSystem::openForReading(const std::string& path, std::error_code& error) {
  std::function<void(int)> change;
  int before = 0;
  {
    std::lock_guard lock(mutex_);
    if (change_ && path == watched_) {
      change = change_;
      before = opens_++;
    }
  }
  // Runs on a copy and without the lock, so the callback may use this file system itself without
  // deadlock.
  if (change) change(before);
  return FileSystem::openForReading(path, error);
}

std::error_code FaultyFileSystem::writeAt(const File& file, std::int64_t offset, const void* data,
                                          std::int64_t count) {
  const std::int64_t fits = room(file, count);
  if (fits > 0) {
    if (const std::error_code error = FileSystem::writeAt(file, offset, data, fits)) return error;
    grew(file, offset + fits);
  }
  // A write of 300 with room for 100 leaves the first 100 in the file and still reports a full
  // disk.
  return fits < count ? diskFull() : std::error_code();
}

std::int64_t FaultyFileSystem::kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                                          std::int64_t outOffset, std::int64_t count,
                                          std::error_code& error) {
  const std::int64_t fits = room(out, count);
  // A copy that fits only in part comes back short, without a disk-full error from here; a further
  // call that finds no room gets it. A count of 0 is no failure.
  if (fits == 0 && count > 0) {
    error = diskFull();
    return 0;
  }
  const std::int64_t copied = FileSystem::kernelCopy(in, inOffset, out, outOffset, fits, error);
  grew(out, outOffset + copied);
  return copied;
}

File FaultyFileSystem::createExclusive(const std::string& path, std::error_code& error) {
  if ((error = creating(path))) return File();
  File file = FileSystem::createExclusive(path, error);
  if (!error) created(file, path);
  return file;
}

File FaultyFileSystem::createIn(const Folder& folder, const std::string& name,
                                std::error_code& error) {
  const std::string path = folder.pathOf(name);
  if ((error = creating(path))) return File();
  File file = FileSystem::createIn(folder, name, error);
  if (!error) created(file, path);
  return file;
}

File FaultyFileSystem::createUnnamedIn(const Folder& folder, std::error_code& error) {
  const std::string path = folder.pathOf("");
  {
    // This lock must end before creating(), which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (refuseUnnamed_) {
      error = std::make_error_code(std::errc::operation_not_supported);
      return File();
    }
  }
  if ((error = creating(path))) return File();
  File file = FileSystem::createUnnamedIn(folder, error);
  if (!error) {
    created(file, path);
    std::lock_guard lock(mutex_);
    // Must follow created(), which erases the descriptor's entry in unnamed_.
    if (onDisk_.count(file.descriptor())) unnamed_[file.descriptor()] = 0;
  }
  return file;
}

std::error_code FaultyFileSystem::nameIn(const Folder& folder, const File& file,
                                         const std::string& name) {
  const std::error_code error = FileSystem::nameIn(folder, file, name);
  // Named, its bytes are in the folder's listing.
  std::lock_guard lock(mutex_);
  if (!error) unnamed_.erase(file.descriptor());
  return error;
}

std::error_code FaultyFileSystem::makeFolderIn(const Folder& folder, const std::string& name) {
  // With the separator added, the limited or refused folder itself counts as under its own path,
  // so making it is checked too.
  if (const std::error_code refused = creating(withSeparator(folder.pathOf(name)))) return refused;
  return FileSystem::makeFolderIn(folder, name);
}

}  // namespace mabrel::testing
