// The other ways Windows names a local folder, for the tests of paths that
// are neither drive letters nor relative: the administrative share
// "\\localhost\C$\…" (UNC) and the verbatim "\\?\C:\…". Windows only.
#pragma once

#ifdef _WIN32
#include <filesystem>
#include <optional>
#include <string>

#include "platform/path_text.h"

namespace mabrel::fixtures {

// `local` (a path on a drive) through the share \\localhost\X$, or nothing
// when that share cannot be reached here (under Wine scripts/test-windows.sh
// maps it).
inline std::optional<std::string> uncForm(const std::filesystem::path& local) {
  const std::string text = fromPath(std::filesystem::absolute(local));
  if (text.size() < 3 || text[1] != ':') return std::nullopt;
  const std::string unc = "\\\\localhost\\" + text.substr(0, 1) + "$" + text.substr(2);
  std::error_code error;
  if (!std::filesystem::exists(toPath(unc), error)) return std::nullopt;
  return unc;
}

inline std::string verbatimForm(const std::filesystem::path& local) {
  return "\\\\?\\" + fromPath(std::filesystem::absolute(local));
}

}  // namespace mabrel::fixtures
#endif
