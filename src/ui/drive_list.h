// The volumes the chooser's Drive1 offers: the places a file manager shows.
//
// On Linux that is the root, the home folder, and the disks and removable
// media the user mounted (under /media, /run/media, /mnt or the home folder,
// or any other whole disk), but not the system's own mounts (/proc, /sys,
// /dev, /run, /boot, snaps), pseudo file systems, nor bind mounts of a part of
// a file system, such as a container's. Elsewhere it is every mounted volume
// (the drive roots on Windows). The volume that holds the current folder is
// always offered, whatever it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mabrel {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string device;           // major:minor
  std::string root;             // the folder of the file system mounted ("/": all of it)
  std::filesystem::path point;  // where it is mounted
  std::string type;             // file system type
  std::string source;           // what is mounted, such as /dev/sdb1
};

// The entries of a /proc/self/mountinfo text, escapes (\040 for a space)
// decoded; malformed lines are left out.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Of mounts, the mount points a file manager shows, in their order, each
// device once (its first mount). home is the user's home folder.
std::vector<std::filesystem::path> userVolumes(const std::vector<MountEntry>& mounts,
                                               const std::filesystem::path& home);

// Drive1's entries, sorted, each once: the root, the home folder, the user's
// volumes, and the volume holding current.
std::vector<std::filesystem::path> driveList(const std::filesystem::path& current);

// The entry of drives that holds folder: the deepest one that is folder or one
// of its ancestors; drives.size() when none does.
std::size_t driveHolding(const std::vector<std::filesystem::path>& drives,
                         const std::filesystem::path& folder);

}  // namespace mabrel
