// The number texts in picture names and in the closing status line.
#include <gtest/gtest.h>

#include "extract/number_text.h"

namespace mabrel {
namespace {

TEST(NumberText, Fmt000PadsToThreeDigitsAndNeverCuts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "000"},     {1, "001"},         {42, "042"},  {999, "999"},
      {1000, "1000"}, {123456, "123456"}, {-7, "-007"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(fmt000(n), text) << n;
}

TEST(NumberText, StrNumLeadsWithASpaceOrASign) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, " 0"}, {5, " 5"}, {1000, " 1000"}, {-3, "-3"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(strNum(n), text) << n;
}

}  // namespace
}  // namespace mabrel
