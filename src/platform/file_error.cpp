#include "platform/file_error.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "platform/path_text.h"
#endif

namespace mabrel {

std::error_code lastFileError(const std::string& path) {
  const int number = errno;
#ifdef _WIN32
  const unsigned long code = _doserrno;
  if (code == ERROR_ACCESS_DENIED) {
    // Windows refuses to open a folder as a file with "access denied".
    const DWORD attributes = ::GetFileAttributesW(toPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::make_error_code(std::errc::is_a_directory);
    }
  }
  if (code != 0) return {static_cast<int>(code), std::system_category()};
#else
  (void)path;
#endif
  return {number != 0 ? number : EIO, std::generic_category()};
}

}  // namespace mabrel
