// TinyDisk: a tmpfs of a few pages mounted on a folder for one test, so that
// a full disk happens for real. Mounting needs root (as in CI); where it is
// refused, `reason()` says why and the test skips.
#pragma once

#include <filesystem>
#include <string>

namespace mabrel::testing {

class TinyDisk {
 public:
  // Creates `folder` and mounts a tmpfs of `size` bytes ("64k") on it.
  // `extraOptions` go to tmpfs as well ("nr_inodes=2" limits the files and
  // folders it can hold, its root included); `readOnly` mounts it read-only,
  // which binds root too.
  TinyDisk(const std::filesystem::path& folder, const char* size,
           const std::string& extraOptions = "", bool readOnly = false);
  ~TinyDisk() { unmount(); }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Writes the file "filler" until the disk takes no more; true when it
  // refused (false: 16 MiB went in, so this is no tiny disk).
  bool fill() const;

  // Takes the disk away, as a volume that is unplugged; what it held goes
  // with it and the folder stays, empty.
  void unmount();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace mabrel::testing
