#include "platform/file_error.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "platform/path_text.h"
#endif

namespace mabrel {

#ifdef _WIN32
std::error_code windowsFileError(unsigned long code, const std::string& path) {
  if (code == ERROR_ACCESS_DENIED) {
    // Windows refuses to open a folder as a file, or to replace one, with
    // "access denied".
    const DWORD attributes = ::GetFileAttributesW(toPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::make_error_code(std::errc::is_a_directory);
    }
  }
  return {static_cast<int>(code), std::system_category()};
}
#endif

std::error_code lastFileError(const std::string& path) {
  const int number = errno;
#ifdef _WIN32
  const unsigned long code = _doserrno;
  if (code != 0) return windowsFileError(code, path);
#else
  (void)path;
#endif
  return {number != 0 ? number : EIO, std::generic_category()};
}

}  // namespace mabrel
