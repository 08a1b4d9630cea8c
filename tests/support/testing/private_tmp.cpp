#include "testing/private_tmp.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#endif

namespace mabrel::testing {

#ifdef __linux__
namespace {

// The names of the window program's lock folders (InstanceLock's
// "mabrel-UID", then "mabrel-UID.1" to ".9") for the users whose copies the
// tests start: the one running them and "nobody".
std::set<std::string> lockFolderNames() {
  std::set<std::string> names;
  std::set<uid_t> users{::geteuid()};
  if (const passwd* nobody = ::getpwnam("nobody")) users.insert(nobody->pw_uid);
  for (const uid_t uid : users) {
    const std::string base = "mabrel-" + std::to_string(uid);
    names.insert(base);
    for (int n = 1; n <= 9; ++n) names.insert(base + "." + std::to_string(n));
  }
  return names;
}

// Brings every entry of the /tmp that `old` (a descriptor of it) still
// reaches back into the new, empty /tmp, each bound to its old self, except
// the window program's own lock folders, which the new /tmp is for. So a
// build or a source tree that lies in /tmp stays where it was, whatever its
// name ("/tmp/mabrel-src" too).
bool bindBackEntries(int old) {
  DIR* listing = ::fdopendir(::dup(old));
  if (!listing) return false;
  const std::set<std::string> lockFolders = lockFolderNames();
  bool ok = true;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (lockFolders.count(name) != 0) continue;
    struct stat info;
    if (::fstatat(old, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string from = "/proc/self/fd/" + std::to_string(old) + "/" + name;
    const std::string to = std::string("/tmp/") + name;
    if (S_ISDIR(info.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) continue;
    } else if (S_ISREG(info.st_mode)) {
      const int made = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (made < 0) continue;
      ::close(made);
    } else {
      continue;  // sockets, pipes and links: nothing a test here reads
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ok = false;
  }
  ::closedir(listing);
  return ok;
}

}  // namespace
#endif

bool privateTmp() {
#ifdef __linux__
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const int old = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old < 0) return false;
  const bool ok =
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") == 0 && bindBackEntries(old);
  ::close(old);
  return ok;
#else
  return false;
#endif
}

bool isolateProgramCopies() {
#ifdef _WIN32
  return true;
#else
  return privateTmp();
#endif
}

}  // namespace mabrel::testing
