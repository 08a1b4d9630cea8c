/*
 * Builds strings for the tests' comparisons; expand appends values straight to its output, so they
 * are not scanned for placeholders.
 */
#include "testing/texts.h"

#include "platform/path_text.h"

namespace mabrel::testing {

std::string folderText(const std::filesystem::path& folder) {
  return withSeparator(fromPath(folder));
}

std::string expand(std::string_view text, std::initializer_list<Placeholder> placeholders) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const Placeholder* hole = nullptr;
    for (const Placeholder& p : placeholders) {
      // The search goes on after a match, so the last of duplicate placeholders wins.
      if (p.first == c) hole = &p;
    }
    if (hole != nullptr) {
      out += hole->second;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace mabrel::testing
