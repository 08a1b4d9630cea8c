// Which language the user reads: the environment's locale variables.
#include "platform/user_language.h"

#include <gtest/gtest.h>

namespace mabrel {
namespace {

TEST(UserLanguage, TheFirstLocaleVariableSetDecides) {
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool japanese;
  } cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", true},
      {nullptr, nullptr, "ja", true},
      {nullptr, nullptr, "en_US.UTF-8", false},
      {nullptr, nullptr, nullptr, false},
      {"C", nullptr, "ja_JP.UTF-8", false},           // LC_ALL wins
      {nullptr, "ja_JP.eucJP", "en_US.UTF-8", true},  // then LC_MESSAGES
      {"", "", "ja_JP.UTF-8", true},                  // empty is unset
      {"ja_JP.UTF-8", "C", "C", true},
      {nullptr, nullptr, "jam", true},  // "ja..." as asked, no locale check
      {nullptr, nullptr, "JA_JP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") +
                 " " + (c.lang ? c.lang : "-"));
    EXPECT_EQ(localeIsJapanese(c.lcAll, c.lcMessages, c.lang), c.japanese);
  }
}

}  // namespace
}  // namespace mabrel
