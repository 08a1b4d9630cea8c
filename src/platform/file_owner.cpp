/*
 * Compares the owner recorded for a file with the process's effective user. On POSIX a lookup that
 * fails answers false in each of the public tests.
 */
#include "platform/file_owner.h"

#ifdef _WIN32
#include <filesystem>
#include <system_error>

#include "platform/path_text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mabrel {

#ifdef _WIN32

bool isOthersFile(const File&) { return false; }

bool belongsToOthers(const std::string&) { return false; }

bool entryExists(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(toPath(path), error);
  return !error && std::filesystem::exists(status);
}

#else

namespace {

bool othersOwner(uid_t owner) { return owner != ::geteuid() && owner != 0; }

}  // namespace

bool isOthersFile(const File& file) {
  struct stat info {};
  return ::fstat(file.descriptor(), &info) == 0 && othersOwner(info.st_uid);
}

bool belongsToOthers(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (othersOwner(info.st_uid)) return true;
  // The link itself has passed by now, so its target's owner decides; a dangling link has none and
  // gives false.
  return S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) == 0 && othersOwner(info.st_uid);
}

bool entryExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as an entry.
  return ::lstat(path.c_str(), &info) == 0;
}

#endif

}  // namespace mabrel
