// Kept files: the small files in which the program keeps the user's choices
// between starts (Mabrel.ini, MabrelRule.ini), where they are looked for and
// how they are replaced.
//
// Each lives in the start folder (MyPath, where the program was started) or,
// where that folder cannot be written, in the user's own settings folder
// (userSettingsFolder):
//
// - Reading takes the start folder's file whenever the start folder holds an
//   entry of that name, else the user folder's.
// - Writing replaces the start folder's file where there is one. Where there
//   is none, the file is made in the start folder, or in the user folder
//   (made if need be) when the start folder refuses it (no permission, a
//   read-only disk). A start folder that is the user folder is made if need
//   be too.
//
// Whatever the folder, a kept file is only ever trusted and replaced as the
// user's own: it is opened without waiting (a named pipe does not hang the
// start), read only when what was opened is a regular file, and not read nor
// replaced when it belongs to another user (platform/file_owner.h), as a
// file left in a shared folder does. A new content is written to a new file
// under a name nobody can guess and renamed over the old one, so a link of
// that name is replaced rather than written through and a failure part-way
// leaves the old file as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mabrel {

// The user's settings folder, ending in a separator: %APPDATA%\Mabrel\ on
// Windows, $XDG_CONFIG_HOME/mabrel/ elsewhere ($HOME/.config/mabrel/ when
// XDG_CONFIG_HOME is unset or not an absolute path). Empty when the
// environment names no such place. The folder need not exist.
std::string userSettingsFolder();

// The two folders a kept file may live in, each empty or ending in a
// separator. An empty start folder is the current folder; an empty user
// folder means there is no other place.
struct KeptFolders {
  std::string start;
  std::string user;
};

struct KeptRead {
  enum class Found {
    Nothing,     // no such file in either folder
    Read,        // bytes holds the file, whole
    Unreadable,  // not a regular file, too long, or a failure while reading
    OthersFile,  // another user's: not read, and writeKept leaves it alone
  };
  Found found = Found::Nothing;
  std::string bytes;
  // The file looked at: the start folder's, or the user folder's when the
  // start folder held none and the user folder did.
  std::string file;
};

// Reads the kept file `name`, up to maxBytes (a longer one is Unreadable).
// Never throws and never waits.
KeptRead readKept(std::string_view name, const KeptFolders& folders,
                  std::size_t maxBytes) noexcept;

struct KeptWrite {
  // False when the file found in the place to write was another user's,
  // which is left as it was.
  bool written = false;
  // The file written, or the other user's file that was not replaced.
  std::string file;
};

// Makes bytes the whole content of the kept file `name`. Throws
// std::filesystem::filesystem_error (a std::system_error) when it cannot be
// written: path1() is the file last tried, code() the system's reason.
KeptWrite writeKept(std::string_view name, const KeptFolders& folders, std::string_view bytes);

// Replaces the content of `file` with bytes, through a new file renamed over
// it. Throws as writeKept does, naming `file`.
void replaceFile(const std::string& file, std::string_view bytes);

}  // namespace mabrel
