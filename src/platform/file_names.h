// Names that a file system cannot hold although they are valid text.
//
// Windows refuses, in every folder, the names of its devices (CON, PRN, AUX,
// NUL, COM1…COM9, LPT1…LPT9, in any case, alone or with an extension, also
// followed by spaces), and silently drops dots and spaces at the end of a
// name, so that "photos." would become "photos". The run checks the names it
// makes before it writes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mabrel {

// Why Windows cannot create a file or folder named `name` (one name, no
// separators), as one Japanese sentence ending in "。"; nothing when it can.
// The rule itself, the same on every platform.
std::optional<std::string> windowsNameProblem(std::string_view name);

// Why this platform cannot create `name`: windowsNameProblem on Windows,
// nothing elsewhere.
std::optional<std::string> nameProblem(std::string_view name);

// `name` as Windows would make a folder of it: without the dots and spaces
// at its end. The rule itself, the same on every platform.
std::string windowsFolderName(std::string_view name);

// The name a folder made for `name` gets on this platform: windowsFolderName
// on Windows, `name` itself elsewhere.
std::string folderName(std::string_view name);

// True when `path` (UTF-8) is longer than this platform takes: on Windows a
// name of more than 255 UTF-16 units or a path of more than 32767; elsewhere
// the system itself says so.
bool pathTooLong(const std::string& path);

}  // namespace mabrel
