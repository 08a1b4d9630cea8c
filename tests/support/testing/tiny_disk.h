// TinyDisk: a tmpfs of a few pages mounted on a folder for one test, so that
// a full disk happens for real. Mounting needs root (as in CI); where it is
// refused, `reason()` says why and the test skips.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace mabrel::testing {

class TinyDisk {
 public:
  // Creates `folder` and mounts a tmpfs of `size` bytes ("64k") on it.
  // `extraOptions` go to tmpfs as well ("nr_inodes=2" limits the files and
  // folders it can hold, its root included); `readOnly` mounts it read-only,
  // which binds root too.
  TinyDisk(const std::filesystem::path& folder, const char* size,
           const std::string& extraOptions = "", bool readOnly = false)
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
#ifdef __linux__
    std::string options = std::string("size=") + size + ",mode=0777";
    if (!extraOptions.empty()) options += "," + extraOptions;
    const unsigned long flags = readOnly ? MS_RDONLY : 0;
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::string("mounting a tmpfs was refused (") + std::strerror(errno) +
                "); this test needs root, as in CI";
    }
#else
    (void)size;
    (void)extraOptions;
    (void)readOnly;
    reason_ = "needs a Linux tmpfs";
#endif
  }
  ~TinyDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace mabrel::testing
