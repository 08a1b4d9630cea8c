// The names Windows cannot create, checked as a rule on every platform.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/file_names.h"
#include "platform/windows_roots.h"

namespace mabrel {
namespace {

struct NameCase {
  const char* name;
  bool refused;
};

// A device name counts up to the first dot, in either case and with spaces before that dot
// ignored: "nul.tar.gz" and "prn  .x" are refused, while "con_001.jpg" passes because its stem is
// longer than the device's name. The bytes C2 B9 are a superscript one in UTF-8, which counts as a
// port digit. An empty name is no problem here.
TEST(WindowsNames, DevicesAndTrailingDotsOrSpacesAreRefused) {
  const NameCase kCases[] = {
      {"con", true},         {"CON", true},      {"Aux.txt", true},      {"nul.tar.gz", true},
      {"prn  .x", true},     {"com1", true},     {"LPT9.jpg", true},     {"com\xC2\xB9", true},
      {"photos.", true},     {"photos ", true},  {"..", true},           {"console", false},
      {"com0", false},       {"lpt10", false},   {"con_001.jpg", false}, {"nul_001.jpg", false},
      {"photos.jpg", false}, {".hidden", false}, {"写真 ｱﾙﾊﾞﾑ", false},  {"aux1", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto problem = windowsNameProblem(c.name);
    EXPECT_EQ(problem.has_value(), c.refused);
    if (problem) {
      // The message must quote the name exactly as given and be a full Japanese sentence.
      EXPECT_NE(problem->find(std::string("「") + c.name + "」"), std::string::npos) << *problem;
      EXPECT_TRUE(problem->ends_with("。")) << *problem;
    }
  }
}

TEST(WindowsNames, FolderNamesLoseTrailingDotsAndSpaces) {
  // A mixed run of dots and spaces goes as a whole ("a. . " gives "a"), but the ideographic full
  // stop is no dot and stays. A name of dots alone leaves an empty string.
  const std::pair<const char*, const char*> kCases[] = {
      {"report_lo.", "report_lo"}, {"photo ", "photo"},   {"a. . ", "a"},
      {"写真。.", "写真。"},       {".hidden", ".hidden"}, {"a.b", "a.b"},
      {"...", ""},                 {"", ""},
  };
  for (const auto& [name, folder] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(windowsFolderName(name), folder);
#ifdef _WIN32
    EXPECT_EQ(folderName(name), folder);
#else
    EXPECT_EQ(folderName(name), name);
#endif
  }
}

TEST(WindowsNames, OnlyWindowsAppliesTheRule) {
#ifdef _WIN32
  EXPECT_TRUE(nameProblem("con").has_value());
  EXPECT_TRUE(nameProblem("photos.").has_value());
  // One component of 256 characters is too long. The next path has only short components, so its
  // 40004 characters fail as a whole; the third, 514 characters with components of 255, passes.
  EXPECT_TRUE(pathTooLong("C:\\" + std::string(256, 'n')));
  EXPECT_TRUE(pathTooLong("C:\\" + std::string(40000, '/') + "n"));
  EXPECT_FALSE(pathTooLong("C:\\" + std::string(255, 'n') + "\\" + std::string(255, 'n')));
#else
  EXPECT_FALSE(nameProblem("con").has_value());
  EXPECT_FALSE(nameProblem("photos.").has_value());
  EXPECT_FALSE(pathTooLong("/" + std::string(256, 'n')));
#endif
}

// Shares and verbatim paths are absolute on Windows, though the standard
// library sees no root in them; elsewhere they are ordinary text.
TEST(WindowsRoots, SharesAndVerbatimPathsAreAbsoluteAsWritten) {
  const bool windows =
#ifdef _WIN32
      true;
#else
      false;
#endif
  for (const char* text : {"\\\\server\\share\\dir", "//server/share", "\\\\?\\C:\\dir",
                           "\\\\?\\UNC\\server\\share", "\\\\.\\COM1"}) {
    EXPECT_EQ(isAbsoluteAsWritten(text), windows) << text;
  }
  // False does not mean relative: "C:\dir" is absolute on Windows, but the standard library
  // already sees its root. Two backslashes with no server after them name no share.
  for (const char* text : {"C:\\dir", "\\dir", "dir", "\\\\", ""}) {
    EXPECT_FALSE(isAbsoluteAsWritten(text)) << text;
  }
}

}  // namespace
}  // namespace mabrel
