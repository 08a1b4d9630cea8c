// The reason for the C runtime's last failed file call, as precisely as the
// system tells it.
#pragma once

#include <string>
#include <system_error>

namespace mabrel {

// The error of the last failed open, read or write on `path` (UTF-8): errno in
// the generic category on POSIX; on Windows the system's own code
// (_doserrno, in the system category), so that the reason can be told from
// it, and "it is a folder" when opening a folder was refused.
std::error_code lastFileError(const std::string& path);

#ifdef _WIN32
// The error of a failed Windows call on `path` that gave the system's `code`
// (GetLastError), told as lastFileError tells it.
std::error_code windowsFileError(unsigned long code, const std::string& path);
#endif

}  // namespace mabrel
