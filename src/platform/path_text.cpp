/*
 * Joins and cuts path text at its separators, and converts it to and from std::filesystem::path by
 * way of char8_t strings.
 */
#include "platform/path_text.h"

namespace mabrel {

bool endsWithSeparator(std::string_view text) {
  if (text.empty()) return false;
  const char last = text.back();
#ifdef _WIN32
  return last == '\\' || last == '/';
#else
  return last == kSeparator;
#endif
}

std::string withSeparator(std::string text) {
  // Empty text gains a separator too, which turns it into the root.
  if (!endsWithSeparator(text)) text += kSeparator;
  return text;
}

std::size_t fileNameStart(std::string_view text) {
#ifdef _WIN32
  const std::size_t cut = text.find_last_of("\\/");
#else
  const std::size_t cut = text.rfind(kSeparator);
#endif
  // "a/b.txt" is cut at 1, so the name starts at 2; "a/" gives 2, its own length, hence an empty
  // name.
  return cut == std::string_view::npos ? 0 : cut + 1;
}

std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace mabrel
