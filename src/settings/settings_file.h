// The settings file, Mabrel.ini: the destination folder and the subfolder switch of the
// ChoiceState, kept between uses of the program.
//
// The main window calls loadSettings once at start-up, after it has fixed MyPath, and
// saveSettings once when it closes. The file holds one line of two items, each in double
// quotes, separated by one comma and ended by CR LF:
//
//   "<destination folder without its trailing separator>","<1 or empty>"
//
// The text is stored as the program's own UTF-8 bytes, untouched. A double quote inside an item
// is written doubled (""), the way CSV files do it; only names that the platform allows but the
// plain format could not hold (a quote, a line break) ever need it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/choice_state.h"

namespace mabrel {

inline constexpr std::string_view kSettingsFileName = "Mabrel.ini";

// The settings file in the folder myPath, which is empty (the current folder) or ends in a
// separator: myPath followed by "Mabrel.ini".
std::filesystem::path settingsFilePath(std::string_view myPath);

// What loading found besides the choices it set.
struct SettingsLoad {
  // The settings file read, or looked for (kept_file.h).
  std::string file;
  // The file is another user's: it was not read, the defaults hold, and
  // saveSettings leaves it as it is.
  bool othersFile = false;
  // The destination the file names when that names nothing that exists: as
  // it was looked for (from MyPath when relative), ending in a separator.
  // state.tPath is then empty and state.keptPath holds the item as stored.
  std::string missingDestination;
};

// Sets state.tPath, state.aDir and state.keptPath from the settings file, which
// is looked for in state.MyPath and then in userFolder (see kept_file.h; an
// empty userFolder: in MyPath only); no other field is read or changed.
//
// On success aDir is "1" when the file's second item is any non-empty text, else empty; tPath
// is the first item with a separator appended, or empty when the item is empty or names no
// existing file or folder. A relative tPath is taken from MyPath and kept as MyPath + tPath,
// so that later changes of the current folder do not move the destination. keptPath is the
// first item as stored when it is not empty and tPath is, else empty.
//
// Items are separated by commas and the first line break outside quotes ends the line (CR LF,
// LF or CR). An item that starts with a double quote runs to its closing quote and may hold
// commas; text between the closing quote and the next comma is ignored. An unquoted item is
// taken with its surrounding spaces and tabs trimmed. Items after the second are ignored; a
// leading UTF-8 byte order mark is skipped.
//
// Every failure leaves the defaults, tPath, aDir and keptPath empty: no file, an unreadable
// one, another user's, fewer than two items, a quote that is never closed, a file over 1 MiB,
// or any other error. It never throws.
SettingsLoad loadSettings(ChoiceState& state, const std::string& userFolder = {}) noexcept;

// Writes state.tPath and state.aDir to the settings file: the one in state.MyPath, or in
// userFolder where MyPath holds none and refuses a new one (kept_file.h; an empty userFolder:
// in MyPath only). Another user's file is left as it is, and nothing is written.
//
// The state itself is left as it is, so it stays valid if anything runs after the save; the
// file gets normalised copies: tPath without its trailing separator (a root folder such as "/"
// is written whole, since dropping its separator would leave no folder), or keptPath while
// tPath is empty, and aDir as "1" whenever it is non-empty (after a run in subfolder mode it
// holds the subfolder's name).
//
// The line is written to a temporary file beside the settings file, which is then renamed over
// it, so a failure part-way leaves the previous settings file as it was; the temporary file is
// removed again after a failure. The temporary file is created new under a name nobody can
// guess ("Mabrel.ini.<random>.tmp"), never through a file or link that is already there, so
// a link planted in a folder others may write to sends the line nowhere else.
//
// Throws std::filesystem::filesystem_error (a std::system_error) when the file cannot be
// written: path1() is the settings file and code() the system's reason (a missing folder, no
// permission, a full disk). Nothing is caught here; the caller reports the failure.
void saveSettings(const ChoiceState& state, const std::string& userFolder = {});

}  // namespace mabrel
