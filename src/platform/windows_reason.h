// Windows' own error codes told in Japanese, for systemReason.
#pragma once

#include <optional>
#include <string>

namespace mabrel {

// The sentence for a Windows error code (GetLastError, _doserrno), ending in
// "。": the program's own for the codes a file operation commonly gives, else
// the system's description in Japanese. Nothing off Windows.
std::optional<std::string> windowsReason(int code);

}  // namespace mabrel
