// Text files in the system's ANSI code page, as Windows programs keep them
// (code page 932 on a Japanese system), for the settings file; and the code
// page's name, for the names in archives.
//
// The program's own text is UTF-8. On Windows, what it stores goes into the
// ANSI code page when that holds every character, and otherwise stays UTF-8
// behind a byte-order mark, which the reader recognises; elsewhere the
// stored text is the UTF-8 itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mabrel {

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The bytes to store for `utf8`.
std::string storedText(std::string_view utf8);

// The UTF-8 text of stored `bytes`: after a UTF-8 byte-order mark, the rest as
// it is; otherwise, on Windows, the bytes decoded from the ANSI code page
// (a byte that is no character there becomes a replacement character),
// elsewhere the bytes as they are.
std::optional<std::string> textFromStored(std::string_view bytes);

// On Windows the ANSI code page's name as character sets are named ("CP932"
// on a Japanese system), for libraries that take one; "" elsewhere.
std::string ansiCharsetName();

}  // namespace mabrel
