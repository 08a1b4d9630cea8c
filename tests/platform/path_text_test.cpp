/*
 * Checks the path text helpers on separators, file name offsets and text-to-path conversion,
 * building the expected text from kSeparator so it follows the platform.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace mabrel {
namespace {

TEST(PathText, WithSeparatorAppendsOnlyWhenMissing) {
  const std::string sep(1, kSeparator);
  EXPECT_EQ(withSeparator("out"), "out" + sep);
  EXPECT_EQ(withSeparator("out" + sep), "out" + sep);
  EXPECT_EQ(withSeparator(sep), sep);
  EXPECT_EQ(withSeparator(""), sep);
}

TEST(PathText, FileNameStartsAfterTheLastSeparator) {
  const std::string sep(1, kSeparator);
  EXPECT_EQ(fileNameStart("photos_001.jpg"), 0u);
  // The offset counts UTF-8 bytes, not characters: 3 + 1 + 6 + 1 = 11.
  EXPECT_EQ(fileNameStart("out" + sep + "写真" + sep + "a.jpg"), 11u);
  EXPECT_EQ(fileNameStart("out" + sep), 4u);
}

TEST(PathText, JapaneseNamesSurviveTheRoundTrip) {
  const std::string name = "写真 ﾌｫﾙﾀﾞ/画像.lzh";
  EXPECT_EQ(fromPath(toPath(name)), name);
}

}  // namespace
}  // namespace mabrel
