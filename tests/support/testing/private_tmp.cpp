#include "testing/private_tmp.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

namespace mabrel::testing {

bool privateTmp() {
#ifdef __linux__
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") == 0;
#else
  return false;
#endif
}

}  // namespace mabrel::testing
