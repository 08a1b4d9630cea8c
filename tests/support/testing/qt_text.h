// Text as the Qt tests hand it to the windows and compare it with what they
// show: the program's UTF-8 text, and paths in that text.
#pragma once

#include <QString>

#include <filesystem>
#include <string>

#include "platform/path_text.h"

namespace mabrel::testing {

inline QString text(const std::string& utf8) { return QString::fromStdString(utf8); }
inline QString text(const std::filesystem::path& path) { return text(fromPath(path)); }

}  // namespace mabrel::testing
