// Whether the user reads the program's texts in Japanese, for the texts a
// program has in Japanese and English (mabrel-extract --help).
#pragma once

namespace mabrel {

// On Windows, whether the user's interface language is Japanese
// (GetUserDefaultUILanguage); elsewhere, whether the locale the environment
// names for messages is: LC_ALL, else LC_MESSAGES, else LANG, the first that
// is set and not empty, starting with "ja".
bool userLanguageIsJapanese();

// The decision of the environment's variables from their values (nullptr:
// unset), on every platform.
bool localeIsJapanese(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace mabrel
