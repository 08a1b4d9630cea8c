// Parsing the command line of mabrel-extract.
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mabrel {
namespace {

using Action = ParsedCommandLine::Action;

// The expected options are filled by position: destination, subfolder, listOnly, quiet, sources,
// anyJpeg and on to utf8. Fields left out at the end keep their defaults. A field put in between
// shifts the values after it, so the cases must follow the order in CliOptions.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  CliOptions expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failure would print the case as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// The fields are compared one by one, and those named here are the ones covered. A case about
// another field, such as jobs or recursive, needs its own comparison or a test like FoldersAndJobs
// below.
TEST_P(ParseTest, FillsTheOptions) {
  const ParseCase& c = GetParam();
  const ParsedCommandLine parsed = parseCommandLine(c.args);
  ASSERT_EQ(parsed.action, Action::Run) << parsed.error;
  EXPECT_EQ(parsed.options.destination, c.expected.destination);
  EXPECT_EQ(parsed.options.subfolder, c.expected.subfolder);
  EXPECT_EQ(parsed.options.listOnly, c.expected.listOnly);
  EXPECT_EQ(parsed.options.quiet, c.expected.quiet);
  EXPECT_EQ(parsed.options.sources, c.expected.sources);
  EXPECT_EQ(parsed.options.anyJpeg, c.expected.anyJpeg);
  EXPECT_EQ(parsed.options.utf8, c.expected.utf8);
}

// In a group, an option with a value must come last or have the value attached: -sld takes the
// next argument, -dout takes "out". A long option is split at its first equals sign, so --dest=o=x
// gives "o=x". After "--" even "-s" and "-" are sources.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"SourcesOnly", {"a.lzh", "b.zip"}, {"", false, false, false, {"a.lzh", "b.zip"}}},
        ParseCase{
            "Everything", {"-d", "out", "-s", "-l", "-q", "a"}, {"out", true, true, true, {"a"}}},
        ParseCase{"LongForms",
                  {"--dest", "out", "--subfolder", "--list", "--quiet", "a"},
                  {"out", true, true, true, {"a"}}},
        ParseCase{"LongValueAfterEquals", {"--dest=o=x", "a"}, {"o=x", false, false, false, {"a"}}},
        ParseCase{"GroupedShorts", {"-sq", "a"}, {"", true, false, true, {"a"}}},
        ParseCase{"GroupEndingInD", {"-sld", "out", "a"}, {"out", true, true, false, {"a"}}},
        ParseCase{"AttachedValue", {"-dout", "a"}, {"out", false, false, false, {"a"}}},
        ParseCase{"OptionsAfterSources", {"a", "-s", "b"}, {"", true, false, false, {"a", "b"}}},
        ParseCase{
            "LastDestinationWins", {"-d", "x", "-d", "y", "a"}, {"y", false, false, false, {"a"}}},
        ParseCase{
            "DoubleDashEndsOptions", {"--", "-s", "-"}, {"", false, false, false, {"-s", "-"}}},
        ParseCase{"AnyJpeg",
                  {"--any-jpeg", "-s", "a"},
                  {"", true, false, false, {"a"}, /*anyJpeg=*/true}},
        ParseCase{"Utf8",
                  {"--utf8", "a"},
                  {"", false, false, false, {"a"}, false, false, -1, false, /*utf8=*/true}},
        ParseCase{"JapaneseNames",
                  {"-d", "出力", "写真.lzh"},
                  {"出力", false, false, false, {"写真.lzh"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The error is compared as a whole, so changing a message in the parser means changing it here.
struct ErrorCase {
  const char* label;
  std::vector<std::string> args;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, IsAUsageError) {
  const ParsedCommandLine parsed = parseCommandLine(GetParam().args);
  EXPECT_EQ(parsed.action, Action::UsageError);
  EXPECT_EQ(parsed.error, GetParam().error);
}

// Messages name the option as it was typed, '-j' or '--jobs', and for a group just the letter at
// fault: -sx gives '-x'. 0 and 257 are the first numbers outside the range on either side, and a
// size letter as in 1K is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"NoSource", {}, "no SOURCE given"},
        ErrorCase{"OnlyOptions", {"-s", "-q"}, "no SOURCE given"},
        ErrorCase{"UnknownShort", {"-x", "a"}, "unknown option '-x'"},
        ErrorCase{"UnknownInGroup", {"-sx", "a"}, "unknown option '-x'"},
        ErrorCase{"UnknownLong", {"--bogus", "a"}, "unknown option '--bogus'"},
        ErrorCase{"DestWithoutValue", {"a", "-d"}, "option '-d' needs a folder"},
        ErrorCase{"LongDestWithoutValue", {"a", "--dest"}, "option '--dest' needs a folder"},
        ErrorCase{
            "EmptyDest", {"--dest=", "a"}, "option '--dest' needs a folder that is not empty"},
        ErrorCase{"FlagWithValue", {"--quiet=yes", "a"}, "option '--quiet' takes no value"},
        ErrorCase{"AnyJpegWithValue", {"--any-jpeg=1", "a"}, "option '--any-jpeg' takes no value"},
        ErrorCase{"AnyJpegHasNoShortForm", {"-a", "x"}, "unknown option '-a'"},
        ErrorCase{"EmptySource", {""}, "a SOURCE is empty"},
        ErrorCase{"NoJobs", {"-j", "0", "a"}, "option '-j' needs a number from 1 to 256, not '0'"},
        ErrorCase{"TooManyJobs",
                  {"--jobs=257", "a"},
                  "option '--jobs' needs a number from 1 to 256, not '257'"},
        ErrorCase{
            "JobsNotANumber", {"-j4x", "a"}, "option '-j' needs a number from 1 to 256, not '4x'"},
        ErrorCase{
            "JobsAsASize", {"-j", "1K", "a"}, "option '-j' needs a number from 1 to 256, not '1K'"},
        ErrorCase{"JobsWithoutValue", {"a", "--jobs"}, "option '--jobs' needs a number"},
        ErrorCase{
            "RecursiveWithValue", {"--recursive=1", "a"}, "option '--recursive' takes no value"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseCommandLine, FoldersAndJobs) {
  // -rj3 is a flag followed in the same group by an option with its value attached. When -j is
  // given twice the last one counts. The 0 of the first cases is the default; typed as "-j 0" it
  // is an error, as the cases above show.
  const struct {
    std::vector<std::string> args;
    bool recursive;
    unsigned jobs;
  } cases[] = {
      {{"a"}, false, 0},  // 0: one job per processor
      {{"-r", "a"}, true, 0},
      {{"--recursive", "-j", "8", "a"}, true, 8},
      {{"-rj3", "a"}, true, 3},
      {{"--jobs=256", "a"}, false, 256},
      {{"-j", "1", "-j", "2", "a"}, false, 2},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = parseCommandLine(c.args);
    ASSERT_EQ(parsed.action, Action::Run) << parsed.error;
    EXPECT_EQ(parsed.options.recursive, c.recursive);
    EXPECT_EQ(parsed.options.jobs, c.jobs);
    EXPECT_EQ(parsed.options.sources, std::vector<std::string>{"a"});
  }
}

// --help by itself is not a missing source, and the h counts inside the group -sh as well.
TEST(ParseCommandLine, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_EQ(parseCommandLine({"--help"}).action, Action::Help);
  EXPECT_EQ(parseCommandLine({"a", "-sh"}).action, Action::Help);
  EXPECT_EQ(parseCommandLine({"-s", "--version", "a"}).action, Action::Version);
  // ... but not after "--", where they are file names.
  EXPECT_EQ(parseCommandLine({"--", "--help"}).action, Action::Run);
}

// --archives and --verify are built where their libraries are (Linux and
// Windows alike): the help's usage lines and its list name and describe each
// exactly where the parser takes it, and it says it is left out where not.
TEST(ParseCommandLine, TheHelpDescribesTheOptionsThisBuildTakes) {
  const std::string help = helpText();
  // The usage lines are what stands before the description's first words. If those words change,
  // find returns npos and the usage becomes the whole help, so the marker must follow the text.
  const std::string usage = help.substr(0, help.find("\nSaves every"));
  for (const std::string option : {"--archives", "--verify"}) {
    SCOPED_TRACE(option);
    // The parser itself is asked whether this build takes the option, so the test needs no build
    // condition of its own.
    const bool taken = parseCommandLine({option, "a"}).action == Action::Run;
    EXPECT_EQ(usage.find(option) != std::string::npos, taken);
    // An entry of the list starts its line with six spaces and has two after the name, which keeps
    // mentions in running text from counting.
    EXPECT_EQ(help.find("\n      " + option + "  ") != std::string::npos, taken);
    EXPECT_EQ(help.find("(" + option + " is left out") != std::string::npos, !taken);
  }
}

// Columns a line takes on a terminal: East Asian wide characters two.
std::size_t columns(const std::string& line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    // char may be signed, and then a lead byte such as E3 would be negative and pass for ASCII.
    // The length comes from the lead byte alone, so the text must be valid UTF-8. For an "a" and
    // one kana the result is 1 + 2 = 3 columns, over 1 + 3 bytes.
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Three bytes from E2 BA 80 (U+2E80) on: CJK, kana, full-width forms.
    const bool wide = length >= 3 && line.compare(i, 3, "\xE2\xBA\x80") >= 0;
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

// Both languages list every option this build takes, under its names, and
// fit a terminal of 80 columns.
TEST(ParseCommandLine, TheHelpInBothLanguagesListsEveryOptionAndFits) {
  for (const HelpLanguage language : {HelpLanguage::English, HelpLanguage::Japanese}) {
    const std::string help = helpText(language);
    SCOPED_TRACE(help);
    for (const CliOption& entry : cliOptionTable()) {
      const std::string name = "--" + std::string(entry.longName);
      // A value option is followed by one space and its value's name, a flag by at least two
      // spaces. The space after the name also keeps a longer option that begins the same from
      // matching. Options not built must be absent in this form.
      EXPECT_EQ(help.find(" " + name + (entry.kind == CliOption::Kind::Value ? " " : "  ")) !=
                    std::string::npos,
                entry.built)
          << name;
    }
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(columns(line), 80u) << line;
  }
  // Guards against one language quietly giving the other's text, which the checks above would
  // pass.
  EXPECT_NE(helpText(HelpLanguage::Japanese), helpText(HelpLanguage::English));
}

// The options the items of the manual page's OPTIONS section name (the line
// after each .TP), as "-d" and "--dest", read from roff's "\-".
std::set<std::string> manualOptions(const std::string& page) {
  std::set<std::string> names;
  // Reading starts at the heading itself, and the getline below drops it, as the loop would
  // otherwise stop at it at once. Without the heading, npos + 1 wraps to 0 and reading starts at
  // the top of the page.
  std::istringstream lines(page.substr(page.find("\n.SH OPTIONS\n") + 1));
  std::string line;
  std::getline(lines, line);
  bool item = false;
  while (std::getline(lines, line) && line.rfind(".SH ", 0) != 0) {
    if (item) {
      // Each pass reads one name and leaves `at` behind it, so a line may name several.
      // "\-\-any\-jpeg" is read as "--", "any", "-", "jpeg" and gives "--any-jpeg".
      for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) {
        std::string name = "-";
        at += 2;
        if (line.compare(at, 2, "\\-") == 0) {
          name += '-';
          at += 2;
          // A long name: letters (digits after the first) and "\-" between them.
          while (at < line.size()) {
            // name already holds "--", so a size above 2 means a letter has been read. That lets
            // the 8 of --utf8 through.
            if (std::islower(static_cast<unsigned char>(line[at])) ||
                (name.size() > 2 && std::isdigit(static_cast<unsigned char>(line[at])))) {
              name += line[at++];
            } else if (line.compare(at, 2, "\\-") == 0) {
              name += '-';
              at += 2;
            } else {
              break;
            }
          }
        } else {
          while (at < line.size() && std::islower(static_cast<unsigned char>(line[at]))) {
            name += line[at++];
          }
        }
        names.insert(name);
      }
    }
    // Set after the line has been handled, so it applies to the next one: the line after .TP is
    // searched for names, the description below it is not.
    item = line == ".TP";
  }
  return names;
}

// The manual page is written by hand: it names every option of the table, in
// the builds that lack some too, and none the table does not hold.
TEST(CliOptionTable, TheManualPageNamesEveryOption) {
  // MABREL_MANUAL_PAGE is the page's path as a macro. Binary mode keeps line ends as they are, and
  // the search for the heading expects plain newlines.
  std::ifstream file(MABREL_MANUAL_PAGE, std::ios::binary);
  ASSERT_TRUE(file) << MABREL_MANUAL_PAGE;
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::set<std::string> documented = manualOptions(page);
  std::set<std::string> table;
  // entry.built is not looked at, unlike in the help's test, because one page serves every build.
  // A short name of '\0' means the option has none.
  for (const CliOption& entry : cliOptionTable()) {
    table.insert("--" + std::string(entry.longName));
    if (entry.shortName != '\0') table.insert(std::string("-") + entry.shortName);
  }
  // Comparing the sets finds a missing name as well as one too many, whatever the order or repeats
  // on the page.
  EXPECT_EQ(documented, table);
}

}  // namespace
}  // namespace mabrel
