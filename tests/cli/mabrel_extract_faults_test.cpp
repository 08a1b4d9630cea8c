// mabrel-extract against hostile names and an unwritable destination, run as
// a separate process started without a shell, so that every
// argument reaches it exactly as given. Each test lists the whole temporary
// tree before and after: the pictures appear inside the chosen destination
// and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "testing/child_process.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::readFile;
using fixtures::writeFile;
using testing::fileHolds;
using testing::makeSource;
using testing::tree;

const std::string kSep(1, kSeparator);

using Result = fixtures::ProgramResult;

using Output = fixtures::ProgramRun::Output;

class ExtractFaults : public ::testing::Test {
 protected:
  // Runs the program in the folder `cwd` with `args`, as "nobody" when
  // `unprivileged` and the test runs as root. Standard output goes to a file
  // (Result::out), to /dev/full, or is closed. Its streams are in UTF-8
  // (--utf8), as a script reads them.
  Result run(std::vector<std::string> args, const fs::path& cwd, bool unprivileged = false,
             Output output = Output::File) {
    args.insert(args.begin(), "--utf8");
    return fixtures::runProgram({MABREL_EXTRACT_BINARY, args, cwd, unprivileged, false, output},
                                streams.path());
  }

  fixtures::TempDir dir;
  fixtures::TempDir streams;
};

// --- Names special to the shell or to paths ---------------------------------

struct NameCase {
  const char* label;
  std::string source;  // the source's file name
  std::string stem;    // the name without its last four characters
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

#ifdef _WIN32
// Windows names cannot hold " * ? < > | or a backslash; what cmd.exe and
// the C runtime's argument parsing treat specially can.
const NameCase kNames[] = {
    {"CmdSyntax", "%PATH% ^& !x! (a);'.bin", "%PATH% ^& !x! (a);'"},
    {"Backquotes", "`touch y` & $(z) ,=.bin", "`touch y` & $(z) ,="},
    {"LeadingDash", "-d x -s.bin", "-d x -s"},
    // (a name cannot end in a dot there)
    {"LongOption", "--dest=.x.bin", "--dest=.x"},
};
const char* const kHostileFolder = "out $(touch z) '%TEMP%";
#else
const NameCase kNames[] = {
    {"ShellSyntax", "$(touch x);'\"*?..\\ name.bin", "$(touch x);'\"*?..\\ name"},
    {"Backquotes", "`touch y` & | > out <.bin", "`touch y` & | > out <"},
    {"LeadingDash", "-d x -s.bin", "-d x -s"},
    {"LongOption", "--dest=..bin", "--dest=."},
    {"Backslashes", "..\\..\\up.bin", "..\\..\\up"},
};
const char* const kHostileFolder = "out $(touch z) '\"";
#endif

class SpecialNames : public ExtractFaults, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SpecialNames, AreFileNamesAndNothingElse) {
  const NameCase& c = GetParam();
  const auto source = makeSource(2);
  const fs::path in = dir / "in";
  const fs::path dest = dir / kHostileFolder;
  const fs::path work = dir / "work";
  for (const fs::path& folder : {in, dest, work}) fs::create_directory(folder);
  writeFile(in / toPath(c.source), source.bytes);
  const std::vector<std::string> before = tree(dir.path());

  // "--" ends the options, so a name starting with "-" is a source.
  const Result r =
      run({"-q", "-s", "-d", fromPath(dest), "--", fromPath(in / toPath(c.source))}, work);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::vector<std::string> expected = before;
  const std::string sub = fromPath(fs::relative(dest, dir.path())) + kSep + c.stem;
  expected.push_back(sub + kSep);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = c.stem + "_00" + std::to_string(i + 1) + ".jpg";
    expected.push_back(sub + kSep + name + " " + std::to_string(source.pictures[i].size()));
    EXPECT_TRUE(fileHolds(dest / toPath(c.stem) / toPath(name), source.pictures[i]));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, SpecialNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

// Without "--", a name starting with "-" is read as options: a usage error,
// and nothing is written.
TEST_F(ExtractFaults, LeadingDashWithoutDoubleDashIsAnOption) {
  writeFile(dir / "-name.bin", makeSource(1).bytes);
  const std::vector<std::string> before = tree(dir.path());

  const Result r = run({"-name.bin"}, dir.path());

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Try 'mabrel-extract --help'"), std::string::npos) << r.err;
  EXPECT_EQ(tree(dir.path()), before);
}

// --- An unwritable destination, as an unprivileged user ---------------------

// A listing fails as the run does.
TEST_F(ExtractFaults, UnwritableDestinationAsNobody) {
  const fs::path dest = dir / "readonly";
  fs::create_directory(dest);
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  writeFile(dir / "photos.lzh", makeSource(2).bytes);
  const std::vector<std::string> before = tree(dir.path());

  for (const bool subfolder : {false, true}) for (const bool listing : {false, true}) {
    SCOPED_TRACE(std::string(subfolder ? "subfolder" : "destination") + (listing ? ", -l" : ""));
    std::vector<std::string> args = {"-d", fromPath(dest), fromPath(dir / "photos.lzh")};
    if (subfolder) args.insert(args.begin(), "-s");
    if (listing) args.insert(args.begin(), "-l");
    const Result r = run(args, dir.path(), true);
    if (r.status == fixtures::kCannotDropPrivileges)
      GTEST_SKIP() << "cannot become an unprivileged user here";

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "mabrel-extract: " + fromPath(dest) + kSep +
                  (subfolder ? "photos を作成できません。" : "photos_001.jpg に書き込めません。") +
                  "アクセスが拒否されました。\n");
    EXPECT_EQ(tree(dir.path()), before);
  }
}

// --- A thousand pictures and more -------------------------------------------

TEST_F(ExtractFaults, ListingPastAThousandPictures) {
  const auto source = makeSource(1001, 20, 5);
  writeFile(dir / "many.bin", source.bytes);
  const std::vector<std::string> before = tree(dir.path());

  const Result r = run({"-l", fromPath(dir / "many.bin")}, dir.path());

  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1001u);
  for (const std::size_t number : {999, 1000, 1001}) {
    const std::string digits = std::to_string(number);
    EXPECT_EQ(lines[number - 1], digits + "\t" + std::to_string(source.offsets[number - 1]) + "\t" +
                                     std::to_string(source.pictures[number - 1].size()) + "\t" +
                                     fromPath(dir / ("many_" + digits + ".jpg")));
  }
  EXPECT_EQ(tree(dir.path()), before);
}

// A name whose last four characters leave "..", "." or nothing would make
// the subfolder the destination's parent or the destination itself. Without
// subfolders the same names are plain file names inside the destination.
struct DotCase {
  const char* label;
  std::string source;
  bool subfolder;
  std::string written;  // relative to the destination; empty: refused
};

void PrintTo(const DotCase& c, std::ostream* os) { *os << c.label; }

const DotCase kDots[] = {
    {"TwoDotsAsSubfolder", "...bin", true, ""},
#ifdef _WIN32
    {"OneDotAsSubfolder", ".xbin", true, ""},  // no name of dots alone there
#else
    {"OneDotAsSubfolder", ".....", true, ""},
#endif
    {"NothingAsSubfolder", ".bin", true, ""},
    {"TwoDotsWithoutSubfolder", "...bin", false, ".._001.jpg"},
    {"NothingWithoutSubfolder", ".bin", false, "_001.jpg"},
};

class DotNames : public ExtractFaults, public ::testing::WithParamInterface<DotCase> {};

TEST_P(DotNames, StayInsideTheDestination) {
  const DotCase& c = GetParam();
  const auto source = makeSource(1);
  const fs::path in = dir / "in";
  const fs::path dest = dir / "out";
  fs::create_directory(in);
  fs::create_directory(dest);
  writeFile(in / c.source, source.bytes);
  std::vector<std::string> expected = tree(dir.path());
  const std::string srcFile = fromPath(in / c.source);

  std::vector<std::string> args = {"-q", "-d", fromPath(dest), srcFile};
  if (c.subfolder) args.insert(args.begin(), "-s");
  const Result r = run(args, dir.path());

  if (c.written.empty()) {
    EXPECT_EQ(r.status, 1);
    const std::string stem = c.source.substr(0, c.source.size() - 4);
    EXPECT_EQ(r.err, "mabrel-extract: " + srcFile + " から出力先の名前を作れません。" +
                         "サブフォルダの名前が「" + stem + "」になります。\n");
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileHolds(dest / c.written, source.pictures[0]));
    expected.push_back("out" + kSep + c.written + " " + std::to_string(source.pictures[0].size()));
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(tree(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, DotNames, ::testing::ValuesIn(kDots),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Names that would forge the listing -------------------------------------

// A source named like a line of the listing, with an escape sequence: each
// listing line is one picture with four fields, and nothing reaches the
// terminal raw.
TEST_F(ExtractFaults, NamesCannotForgeTheListing) {
#ifdef _WIN32
  GTEST_SKIP() << "line ends, escapes and backslashes cannot be in a Windows file name";
#endif
  const std::string name = "x\n002\t0\t9\tfake.jpg\x1b[2J\\.bin";
  const std::string shown = "x\\n002\\t0\\t9\\tfake.jpg\\x1b[2J\\\\";
  const auto source = makeSource(2);
  fs::create_directory(dir / "out");
  writeFile(dir / name, source.bytes);
  const std::string out = fromPath(dir / "out") + kSep;

  const Result listed = run({"-l", "-s", "-d", out, fromPath(dir / name)}, dir.path());

  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::string expected;
  for (std::size_t i = 0; i < 2; ++i) {
    expected += "00" + std::to_string(i + 1) + "\t" + std::to_string(source.offsets[i]) + "\t" +
                std::to_string(source.pictures[i].size()) + "\t" + out + shown + kSep + shown +
                "_00" + std::to_string(i + 1) + ".jpg\n";
  }
  EXPECT_EQ(listed.out, expected);

  const Result ran = run({"-s", "-d", out, fromPath(dir / name), "gone\x1b[2J.bin"}, dir.path());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, " 2個の作成を終了\n作成先は、" + out + shown + kSep + " です。\n");
  EXPECT_EQ(ran.err,
            "mabrel-extract: " + fromPath(dir.path()) + kSep +
                "gone\\x1b[2J.bin を読めません。ファイルまたはフォルダが見つかりません。\n");
  EXPECT_TRUE(fileHolds(dir / "out" / name.substr(0, name.size() - 4) /
                            (name.substr(0, name.size() - 4) + "_002.jpg"),
                        source.pictures[1]));
}

// --- Standard output that cannot be written ---------------------------------

struct OutputCase {
  const char* label;
  Output output;
  std::string reason;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

class UnwritableOutput : public ExtractFaults, public ::testing::WithParamInterface<OutputCase> {};

// Whatever was to be printed (a listing, a summary, the help), its loss is
// said on standard error and the status is 1; the pictures are still written.
TEST_P(UnwritableOutput, IsAFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "no /dev/full on Windows, and a child's standard output is a handle given to it";
#endif
  const OutputCase& c = GetParam();
  const auto source = makeSource(2);
  writeFile(dir / "photos.bin", source.bytes);
  const std::string failure = "mabrel-extract: 標準出力に書き込めません。" + c.reason + "\n";

  const std::vector<std::vector<std::string>> commands = {
      {"-l", "photos.bin"}, {"--help"}, {"photos.bin"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const Result r = run(args, dir.path(), false, c.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure);
  }
  EXPECT_TRUE(fileHolds(dir / "photos_001.jpg", source.pictures[0]));
  EXPECT_TRUE(fileHolds(dir / "photos_002.jpg", source.pictures[1]));

  // With nothing to print there is nothing to lose.
  const Result quiet = run({"-q", "photos.bin"}, dir.path(), false, c.output);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableOutput,
    ::testing::Values(OutputCase{"DevFull", Output::Full, "ﾃﾞｨｽｸの空き容量が不足しています。"},
                      OutputCase{"Closed", Output::Closed,
                                 "システムエラーが発生しました（エラー番号 " +
                                     std::to_string(EBADF) + "：" +
                                     std::generic_category().message(EBADF) + "）。"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace mabrel
