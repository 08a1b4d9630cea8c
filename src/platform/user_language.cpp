/*
 * Asks Windows for the interface language, or elsewhere hands the three locale variables over in
 * order of precedence.
 */
#include "platform/user_language.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#endif

namespace mabrel {

bool localeIsJapanese(const char* lcAll, const char* lcMessages, const char* lang) {
  for (const char* value : {lcAll, lcMessages, lang}) {
    // The first non-empty value decides alone: "C" in LC_ALL gives false even when LANG is
    // "ja_JP.UTF-8".
    if (value && *value) return std::strncmp(value, "ja", 2) == 0;
  }
  return false;
}

bool userLanguageIsJapanese() {
#ifdef _WIN32
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE;
#else
  return localeIsJapanese(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
#endif
}

}  // namespace mabrel
