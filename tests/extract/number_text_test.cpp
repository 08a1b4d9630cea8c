// The number texts in picture names and in the closing status line.
#include <gtest/gtest.h>

#include "extract/number_text.h"

namespace mabrel {
namespace {

// The sign comes before the padding and is not one of the three digits, so -7 gives "-007".
// INT64_MIN has no positive counterpart in 64 bits, so simply negating it would overflow.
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

// The unit is chosen before rounding: one byte short of 1 MiB is 1023.999 KiB, which prints as
// "1024.0 KiB". Plain bytes get no decimal, and 2^60 stays in PiB.
TEST(NumberText, HumanSizeTakesTheLargestUnitReachedWithOneDecimal) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024.0 * 1024 - 1, "1024.0 KiB"},
      {double(std::int64_t{8} << 20), "8.0 MiB"},
      {double(std::int64_t{3} << 29), "1.5 GiB"},
      {double(std::int64_t{5} << 40), "5.0 TiB"},
      {double(std::int64_t{1} << 60), "1024.0 PiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(humanSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace mabrel
