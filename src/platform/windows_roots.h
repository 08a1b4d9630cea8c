// Windows paths that the standard library's path parsing (libstdc++ for
// mingw-w64) does not see as rooted: shares "\\server\share\dir" (UNC), the
// verbatim "\\?\C:\dir" and "\\?\UNC\server\share\dir", and device paths
// "\\.\". They are absolute, yet std::filesystem would join them to the
// current folder; the program passes them on untouched instead.
#pragma once

#include <string_view>

namespace mabrel {

// True on Windows for a path starting with two separators (either kind);
// false elsewhere, where "//x" is an ordinary absolute path.
bool isAbsoluteAsWritten(std::string_view text);

}  // namespace mabrel
