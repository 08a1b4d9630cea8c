/*
 * Builds the list of places offered as drives and finds which of them holds a given folder. On
 * Linux, driveList starts with the root and home folders, passes the mountinfo text through
 * parseMountInfo and userVolumes, and keeps the mount points that are folders; elsewhere it asks
 * QStorageInfo. The volume of the current folder is added last, before sorting. Paths are compared
 * part by part without looking at the disk.
 */
#include "ui/drive_list.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ui/folder_listing.h"

namespace mabrel {

namespace fs = std::filesystem;

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash that is not followed by three octal digits is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. Adding 3 leaves i on the last digit,
        // and the loop's own step moves past it.
        text += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// True when inner is below outer (not outer itself).
bool isInside(const fs::path& inner, const fs::path& outer) {
  // Comparing whole parts rather than characters keeps /media2 from counting as inside /media. An
  // empty outer holds nothing, so an empty home matches no mount.
  if (outer.empty() || inner == outer) return false;
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// File systems that hold no user's files, or that a file manager never
// lists as a place of its own.
bool isSystemType(const std::string& type) {
  static const std::set<std::string> kTypes = {"autofs",      "binfmt_misc",
                                               "bpf",         "cgroup",
                                               "cgroup2",     "configfs",
                                               "debugfs",     "devpts",
                                               "devtmpfs",    "efivarfs",
                                               "fusectl",     "hugetlbfs",
                                               "mqueue",      "nsfs",
                                               "overlay",     "proc",
                                               "pstore",      "ramfs",
                                               "rpc_pipefs",  "securityfs",
                                               "selinuxfs",   "squashfs",
                                               "sysfs",       "tmpfs",
                                               "tracefs",     "fuse.gvfsd-fuse",
                                               "fuse.portal", "fuse.lxcfs"};
  // The match is exact: fuse.portal is hidden, while a type such as fuse.sshfs stays a candidate.
  return kTypes.count(type) > 0;
}

// Mount points of the system itself.
bool isSystemPlace(const fs::path& point) {
  // /run also covers /run/media, so userVolumes must let isUserPlace overrule this answer.
  for (const char* place : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/var", "/usr",
                            "/etc", "/tmp", "/opt", "/srv", "/lib", "/bin", "/sbin"}) {
    if (point == place || isInside(point, place)) return true;
  }
  return false;
}

// Places where the user's own volumes are mounted.
bool isUserPlace(const fs::path& point, const fs::path& home) {
  for (const char* place : {"/media", "/run/media", "/mnt"}) {
    if (isInside(point, place)) return true;
  }
  return isInside(point, home);
}

void addOnce(std::vector<fs::path>& list, const fs::path& path) {
  if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end()) {
    list.push_back(path);
  }
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    // Splitting at white space before decoding keeps a name with spaces in one word, since its
    // spaces are still \040 here.
    const std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                         std::istream_iterator<std::string>()};
    // id parent major:minor root point options [optional...] - type source super
    const auto dash = std::find(words.begin(), words.end(), "-");
    // The optional fields vary in number, so type and source are found from the dash. In "41 28
    // 8:17 / /mnt/My\040Disk rw shared:9 - ext4 /dev/sdb1 rw" the dash is word 7, the type word 8
    // and the source word 9.
    if (words.size() < 6 || dash == words.end() || dash - words.begin() < 6 ||
        words.end() - dash < 3) {
      continue;
    }
    mounts.push_back({words[2], unescape(words[3]), fs::path(unescape(words[4])), *(dash + 1),
                      unescape(*(dash + 2))});
  }
  return mounts;
}

std::vector<fs::path> userVolumes(const std::vector<MountEntry>& mounts, const fs::path& home) {
  std::vector<fs::path> shown;
  std::set<std::string> devices;
  for (const MountEntry& mount : mounts) {
    // The root is left out because driveList adds it itself. The type is tested before the place,
    // so a tmpfs under /mnt stays hidden too.
    if (mount.point == "/" || mount.root != "/" || isSystemType(mount.type)) continue;
    const bool disk = startsWith(mount.source, "/dev/") && !startsWith(mount.source, "/dev/loop");
    const bool user = isUserPlace(mount.point, home);
    // A network share at /mnt/nas passes as a user place, but not at /data, where only a disk
    // would. /dev/sda1 at /boot/efi is a disk in a system place and is dropped.
    if ((!disk && !user) || (isSystemPlace(mount.point) && !user)) continue;
    // The device is recorded after the filters, so a hidden mount does not use up its device: one
    // mounted first under /var and then under /mnt is still shown at /mnt.
    if (!devices.insert(mount.device).second) continue;
    shown.push_back(mount.point.lexically_normal());
  }
  return shown;
}

std::vector<fs::path> driveList(const fs::path& current) {
  std::vector<fs::path> drives;
#ifdef __linux__
  addOnce(drives, fs::path("/"));
  const fs::path home = normalFolder(textPath(QDir::homePath()));
  addOnce(drives, home);
  std::ifstream info("/proc/self/mountinfo");
  // If the file cannot be opened the text is empty, and the list falls back to the root, the home
  // folder and the volume of current.
  const std::string text{std::istreambuf_iterator<char>(info), std::istreambuf_iterator<char>()};
  for (const fs::path& point : userVolumes(parseMountInfo(text), home)) {
    std::error_code error;
    // The overload with an error code does not throw for a mount point that cannot be examined;
    // that point is skipped.
    if (fs::is_directory(point, error)) addOnce(drives, point);
  }
#else
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    // A volume that is not ready (an empty card reader) cannot be listed.
    if (!volume.isValid() || !volume.isReady() || !QFileInfo(volume.rootPath()).isDir()) {
      continue;
    }
    addOnce(drives, normalFolder(textPath(volume.rootPath())));
  }
#endif
  // This brings back a volume the filters above left out when current lies on it.
  addOnce(drives, volumeRootOf(current));
  std::sort(drives.begin(), drives.end());
  return drives;
}

std::size_t driveHolding(const std::vector<fs::path>& drives, const fs::path& folder) {
  std::size_t found = drives.size();
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (drives[i] != folder && !isInside(folder, drives[i])) continue;
    // The first test also guards drives[found], which is out of range until something matches. For
    // /mnt/usb/a, "/" has one part and /mnt/usb has three, so /mnt/usb wins whatever the order of
    // drives.
    if (found == drives.size() || std::distance(drives[i].begin(), drives[i].end()) >
                                      std::distance(drives[found].begin(), drives[found].end())) {
      found = i;
    }
  }
  return found;
}

}  // namespace mabrel
