/*
 * Tells by two leading separators and at least one character more whether a Windows path is
 * already rooted.
 */
#include "platform/windows_roots.h"

namespace mabrel {

bool isAbsoluteAsWritten(std::string_view text) {
#ifdef _WIN32
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  return text.size() > 2 && separator(text[0]) && separator(text[1]);
#else
  (void)text;
  return false;
#endif
}

}  // namespace mabrel
