// Paths as the program's text: UTF-8 strings joined by plain concatenation.
//
// The windows and the run build paths by concatenating pieces (a folder that
// ends in a separator, a name, a suffix). These helpers convert between that
// text and std::filesystem::path without going through the narrow locale, so
// that Japanese names survive on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mabrel {

// The platform's path separator as text: "/" here, "\" on Windows.
inline constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// True when text ends in a separator (either kind on Windows).
bool endsWithSeparator(std::string_view text);

// text with a separator appended unless it already ends in one.
std::string withSeparator(std::string text);

// Where the last component of the path `text` begins: just after its last
// separator (either kind on Windows), or 0 when it has none.
std::size_t fileNameStart(std::string_view text);

std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

}  // namespace mabrel
