// Escaping what mabrel-extract prints: which bytes are shown as C escapes
// and which pass unchanged.
#include "cli/console_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/path_text.h"

namespace mabrel {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* label;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class EscapeForConsole : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForConsole, ShowsControlsAsCEscapes) {
  EXPECT_EQ(escapeForConsole(GetParam().text), GetParam().shown);
}

// Sequences that pass whole, though some of their bytes lie in 80-9F.
const std::string kJapanese = "写真_001.jpg ﾃﾞｨｽｸ";
const std::string kOthers = "\xC2\xA0\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80";  // NBSP é U+FFFD 😀

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeForConsole,
    ::testing::Values(EscapeCase{"PlainName", "/out/photos_001.jpg", "/out/photos_001.jpg"},
                      EscapeCase{"Japanese", kJapanese, kJapanese},
                      EscapeCase{"OtherCharacters", kOthers, kOthers},
                      EscapeCase{"NewlineAndTabs", "a\n001\t0\t9\tb", "a\\n001\\t0\\t9\\tb"},
                      EscapeCase{"TerminalSequence", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\a"},
                      EscapeCase{"NamedEscapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
                      EscapeCase{"OtherControls", "\x01\x1f\x7f"s + '\0', "\\x01\\x1f\\x7f\\x00"},
                      // C1 controls, which some terminals obey like ESC [.
                      EscapeCase{"C1Controls", "\xC2\x80 \xC2\x9B", "\\xc2\\x80 \\xc2\\x9b"},
                      // Bidirectional formatting, which turns the rest of a
                      // line around; their neighbours stay as they are.
                      EscapeCase{"RightToLeftOverride", "a\u202egpj.exe",
                                 "a\\xe2\\x80\\xaegpj.exe"},
                      EscapeCase{"BidiIsolatesAndMarks", "\u2066\u2069\u200e\u200f\u061c\u202a",
                                 "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8e"
                                 "\\xe2\\x80\\x8f\\xd8\\x9c\\xe2\\x80\\xaa"},
                      EscapeCase{"NearBidi", "\u2029\u202f\u2065\u206a\u061b",
                                 "\u2029\u202f\u2065\u206a\u061b"},
                      EscapeCase{"Latin1Byte", "caf\xE9.bin", "caf\\xe9.bin"},
                      EscapeCase{"LoneContinuationByte", "\x9B[2J", "\\x9b[2J"},
                      EscapeCase{"CutSequence", "\xE5\x86", "\\xe5\\x86"},
                      EscapeCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
                      EscapeCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"PastUnicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const auto& info) { return std::string(info.param.label); });

// A backslash in a name is escaped so that "\n" in a listing always means a
// newline; where it is the path separator it stays as it is.
TEST(EscapeForConsoleBackslash, EscapedUnlessItIsTheSeparator) {
  const std::string shown = escapeForConsole("a\\n");
  EXPECT_EQ(shown, kSeparator == '\\' ? "a\\n" : "a\\\\n");
}

// Text written in pieces is converted a character at a time: a piece that
// ends inside a character keeps its start back until the rest comes.
TEST(WholeSequences, ACharacterCutAtTheEndWaits) {
  const struct {
    std::string text;
    std::size_t whole;
  } kCases[] = {
      {"", 0},
      {"abc", 3},
      {"写真", 6},
      {"写\xE7", 3},          // the first byte of 真
      {"写\xE7\x9C", 3},      // two of its three
      {"a\xF0\x9F\x98", 1},  // three of the four of 😀
      {"a\xF0\x9F\x98\x80", 5},
      {"\xC3", 0},
      {"\xC3\xA9", 2},
      {"\x80\x80\x80\x80\x80", 5},  // no character at all: nothing to wait for
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(wholeSequencesLength(c.text), c.whole);
  }
}

}  // namespace
}  // namespace mabrel
