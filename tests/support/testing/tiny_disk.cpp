/*
 * Mounts a tmpfs on a folder where Linux permits it and otherwise keeps the reason; the mounted
 * flag decides whether unmount has anything to detach.
 */
#include "testing/tiny_disk.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace mabrel::testing {

TinyDisk::TinyDisk(const std::filesystem::path& folder, const char* size,
                   const std::string& extraOptions, bool readOnly)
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

bool TinyDisk::fill() const {
  std::ofstream out(folder_ / "filler", std::ios::binary);
  const std::string block(4096, 'f');
  for (int i = 0; i < 4096; ++i) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    // Pushes the block out of the stream's buffer, so a full disk shows in the check just below.
    out.flush();
    if (!out) return true;
  }
  return false;
}

void TinyDisk::unmount() {
#ifdef __linux__
  // MNT_DETACH takes the mount out of the tree even while files on it are still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  // Cleared so that the destructor does not detach a second time after an explicit call.
  mounted_ = false;
}

}  // namespace mabrel::testing
