// mabrel-extract run in-process on generated sources: where the pictures go,
// what each stream says, and the exit status.
#include "cli/extract_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extraction_run.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/tiny_disk.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;
using testing::makeSource;

// A string rather than a char, so that it joins with literals on either side: a char plus a
// literal would be pointer arithmetic.
const std::string kSep(1, kSeparator);

// The command is called as a function in the test's own process, so its status comes back directly
// and both streams are plain strings to compare. GoogleTest builds a new fixture for each test, so
// folder and streams are not shared between tests.
class ExtractCommandTest : public ::testing::Test {
 protected:
  // Empties both streams first, so that what a test compares afterwards comes from the latest call
  // alone; tests that call it several times rely on this.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return runExtractCommand(args, out, err, /*errIsTerminal=*/false);
  }
  // Builds both the arguments and the paths in expected messages, so the two are spelled alike.
  std::string at(const char* name) const { return fromPath(dir / name); }

  fixtures::TempDir dir;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(ExtractCommandTest, NextToTheSourceWithTheWindowsTexts) {
  const auto source = makeSource(2);
  writeFile(dir / "photos.lzh", source.bytes);

  EXPECT_EQ(run({at("photos.lzh")}), kExitSuccess);

  EXPECT_TRUE(fileHolds(dir / "photos_001.jpg", source.pictures[0]));
  EXPECT_TRUE(fileHolds(dir / "photos_002.jpg", source.pictures[1]));
  // The count is that of makeSource(2), and the folder is shown with a separator at its end.
  EXPECT_EQ(out.str(), " 2個の作成を終了\n作成先は、" + fromPath(dir.path()) + kSep + " です。\n");
  EXPECT_EQ(err.str(), "");
}

// Several sources in turn, each into a subfolder named after it.
TEST_F(ExtractCommandTest, EverySourceStartsFromTheOptions) {
  const auto first = makeSource(1);
  const auto second = makeSource(2);
  writeFile(dir / "first.lzh", first.bytes);
  writeFile(dir / "second.zip", second.bytes);
  fs::create_directory(dir / "out");

  EXPECT_EQ(run({"-q", "-s", "-d", at("out"), at("first.lzh"), at("second.zip")}), kExitSuccess);

  // Exactly two folders side by side: had the second source started from the first one's
  // subfolder, it would be out/first/second.
  EXPECT_EQ(entries(dir / "out"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(fileHolds(dir / "out" / "first" / "first_001.jpg", first.pictures[0]));
  // Numbers start again with each source: counted on from the first source's single picture, this
  // one would be 003.
  EXPECT_TRUE(fileHolds(dir / "out" / "second" / "second_002.jpg", second.pictures[1]));
  EXPECT_EQ(out.str(), "");
}

TEST_F(ExtractCommandTest, AFailingSourceIsReportedAndTheOthersRun) {
  const auto source = makeSource(1);
  writeFile(dir / "good.lzh", source.bytes);

  // The missing source comes first, so the good one shows that the run goes on, and the status
  // shows that a later success does not hide the failure.
  EXPECT_EQ(run({"-q", at("gone.lzh"), at("good.lzh")}), kExitFailure);

  EXPECT_EQ(err.str(), "mabrel-extract: " + at("gone.lzh") +
                           " を読めません。ファイルまたはフォルダが見つかりません。\n");
  EXPECT_TRUE(fileHolds(dir / "good_001.jpg", source.pictures[0]));
}

// With either rule: the picture that does not fit is named, nothing of it is
// left, and the next source still runs. (One after another: run at once,
// the two would share the disk's last bytes.)
TEST_F(ExtractCommandTest, AFullDiskFailsTheSourceAndNamesThePicture) {
  fixtures::PictureSpec big;
  // About three times the 64k of the disk below, while the picture of small.lzh fits.
  big.entropyBytes = 200000;
  const std::string picture = fixtures::makePicture(big);
  // Both sources lie outside the small disk, so that only the pictures take up its space.
  writeFile(dir / "big.lzh", picture);
  writeFile(dir / "small.lzh", makeSource(1).bytes);
  for (const std::string rule : {"", "--any-jpeg"}) {
    SCOPED_TRACE(rule.empty() ? "the window's rule" : rule);
    // A folder for each rule, so that neither pass meets what the other wrote.
    const std::string disk = rule.empty() ? "disk" : "disk-any";
    testing::TinyDisk tiny(dir / disk, "64k");
    if (!tiny.mounted()) GTEST_SKIP() << tiny.reason();
    std::vector<std::string> args = {"-j",           "1", "-d", at(disk.c_str()), at("big.lzh"),
                                     at("small.lzh")};
    // The empty rule stands for no option at all; passed on, it would be an argument of its own.
    if (!rule.empty()) args.insert(args.begin(), rule);

    EXPECT_EQ(run(args), kExitFailure);

    EXPECT_EQ(err.str(), "mabrel-extract: " + at(disk.c_str()) + kSep +
                             "big_001.jpg に書き込めません。ﾃﾞｨｽｸの空き容量が不足しています。\n");
    // The whole folder is compared, so a temporary file left behind would fail this too.
    EXPECT_EQ(entries(dir / disk), std::vector<std::string>{"small_001.jpg"});
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the summary; the destination after it is not compared.
    EXPECT_EQ(out.str().rfind(" 1個の作成を終了\n", 0), 0u) << "only the second source's summary";
  }
}

TEST_F(ExtractCommandTest, ListingPrintsOnlyThePicturesAndWritesNothing) {
  const auto source = makeSource(2);
  writeFile(dir / "photos.lzh", source.bytes);
  fs::create_directory(dir / "out");
  // With -s the source's stem is used twice, for the subfolder and for the file:
  // out/photos/photos_001.jpg.
  const std::string base = at("out") + kSep + "photos" + kSep + "photos_";

  EXPECT_EQ(run({"-l", "-s", "-d", at("out"), at("photos.lzh")}), kExitSuccess);

  EXPECT_EQ(out.str(), "001\t" + std::to_string(source.offsets[0]) + "\t" +
                           std::to_string(source.pictures[0].size()) + "\t" + base + "001.jpg\n" +
                           "002\t" + std::to_string(source.offsets[1]) + "\t" +
                           std::to_string(source.pictures[1].size()) + "\t" + base + "002.jpg\n");
  EXPECT_EQ(err.str(), "");
  // Nothing new beside the source, and below, no subfolder made in the destination.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out", "photos.lzh"}));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// A listing fails as the run would, with the same line and status, creating
// nothing; the sources after it still run (and fail the same way here: the
// second, of the same NAME, as photos~2).
TEST_F(ExtractCommandTest, ListingFailsWhereTheRunWould) {
  writeFile(dir / "photos.lzh", makeSource(1).bytes);
  writeFile(dir / "photos", "a file where the subfolder goes");
  writeFile(dir / "photos~2", "a file where the second subfolder goes");
  const std::string nowhere = at("nowhere") + kSep;
  const std::string missing = "ファイルまたはフォルダが見つかりません。";
  // The texts expected for the first and the second mention of the same source, without the
  // program's name and the line end, which the check adds.
  const struct {
    std::vector<std::string> options;
    std::string first;
    std::string second;
  } cases[] = {
      {{"-d", at("nowhere")},
       nowhere + " に書き込めません。" + missing,
       nowhere + " に書き込めません。" + missing},
      {{"-s", "-d", at("nowhere")},
       nowhere + "photos を作成できません。" + missing,
       nowhere + "photos~2 を作成できません。" + missing},
      {{"-s"},
       at("photos") + " を作成できません。同じ名前のファイルがあります。",
       at("photos~2") + " を作成できません。同じ名前のファイルがあります。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The real run goes first and the listing after it in the same folder; both can expect the
    // same texts because the failed run leaves the folder unchanged.
    for (const bool listing : {false, true}) {
      std::vector<std::string> args = c.options;
      if (listing) args.insert(args.begin(), "-l");
      args.push_back(at("photos.lzh"));
      // The same source again on purpose: its subfolder name is already taken by the first, so it
      // gets photos~2.
      args.push_back(at("photos.lzh"));
      EXPECT_EQ(run(args), kExitFailure);
      EXPECT_EQ(err.str(), "mabrel-extract: " + c.first + "\nmabrel-extract: " + c.second + "\n");
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(entries(dir.path()),
                (std::vector<std::string>{"photos", "photos.lzh", "photos~2"}));
    }
  }
}

TEST_F(ExtractCommandTest, RelativePathsBecomeAbsolute) {
  const auto source = makeSource(1);
  fs::create_directory(dir / "in");
  writeFile(dir / "in" / "photos.lzh", source.bytes);
  // The working folder belongs to the whole process, so it is put back before anything is checked;
  // later tests would otherwise run from this one's folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // The source is in "in" but -d is ".", so the path expected below has to come from the
  // destination, with no dot left in it.
  const int status = run({"-l", "-d", ".", "./in/./photos.lzh"});
  fs::current_path(before);

  EXPECT_EQ(status, kExitSuccess);
  const std::string line = out.str();
  EXPECT_EQ(line.substr(line.rfind('\t') + 1), fromPath(dir.path()) + kSep + "photos_001.jpg\n");
}

TEST_F(ExtractCommandTest, TheWindowProgramIsRefusedAsAFailure) {
  const std::string own(kWindowProgramName);
  // The content is an ordinary source with one picture, so the refusal can only come from the
  // name.
  writeFile(dir / own, makeSource(1).bytes);
  EXPECT_EQ(run({at(own.c_str())}), kExitFailure);
  EXPECT_EQ(err.str(),
            "mabrel-extract: " + at(own.c_str()) + ": おい、おい、そんなことするなよ！\n");
  EXPECT_EQ(out.str(), "");
}

// The root has no file name: the run has no source to take, which the
// command reports as the folder it is, listing or not.
TEST_F(ExtractCommandTest, TheRootIsNoSource) {
  const std::string root = fromPath(fs::path("/").root_path());
  for (const std::string option : {"-q", "-l"}) {
    EXPECT_EQ(run({option, root}), kExitFailure);
    EXPECT_EQ(err.str(),
              "mabrel-extract: " + root + " を読めません。ファイルではなくフォルダです。\n");
    EXPECT_EQ(out.str(), "");
  }
}

// A stream buffer that takes nothing, as a full disk would.
class RefusingBuffer : public std::streambuf {
 protected:
  // No buffer is ever set, so each character written ends up here, and the eof makes the stream
  // fail.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(ExtractCommandTest, OutputThatCannotBeWrittenIsAFailure) {
  writeFile(dir / "photos.lzh", makeSource(1).bytes);
  RefusingBuffer refusing;
  const auto full = [] { return std::make_error_code(std::errc::no_space_on_device); };
  for (const bool withReason : {true, false}) {
    // A new stream for each pass, since the first one stays in its failed state. The command is
    // called directly because run() would give it the fixture's working stream.
    std::ostream lost(&refusing);
    err.str("");
    EXPECT_EQ(runExtractCommand({"-l", at("photos.lzh")}, lost, err, false,
                                withReason ? OutputError(full) : OutputError()),
              kExitFailure);
    // With a function to ask, the message gives its reason, here a full disk; a default
    // OutputError leaves the general text about a read or write error.
    EXPECT_EQ(err.str(), std::string("mabrel-extract: 標準出力に書き込めません。") +
                             (withReason ? "ﾃﾞｨｽｸの空き容量が不足しています。"
                                         : "ディスクの読み書き中にエラーが発生しました。") +
                             "\n");
  }
}

TEST_F(ExtractCommandTest, UsageErrorsHelpAndVersion) {
  EXPECT_EQ(run({}), kExitUsage);
  EXPECT_EQ(err.str(),
            "mabrel-extract: no SOURCE given\n"
            "Try 'mabrel-extract --help' for more information.\n");
  EXPECT_EQ(out.str(), "");

  EXPECT_EQ(run({"--help"}), kExitSuccess);
  // Only the usage line at the start is compared, so the rest of the help can change freely.
  EXPECT_EQ(
      out.str().rfind(
          "Usage: mabrel-extract [-d DIR] [-s] [-l] [-q] [-r] [-j N] [--any-jpeg] SOURCE...\n", 0),
      0u);

  EXPECT_EQ(run({"--version"}), kExitSuccess);
  // The macro has to be a string literal, as it is joined to its neighbours at compile time.
  EXPECT_EQ(out.str(), "mabrel-extract " MABREL_TEST_VERSION "\n");

  // What was typed is shown escaped, like every name.
  EXPECT_EQ(run({"--dest\x1b[2J=x", "a.bin"}), kExitUsage);
  // The option is named without its "=x", and the escape character appears as the four characters
  // \x1b.
  EXPECT_EQ(err.str(),
            "mabrel-extract: unknown option '--dest\\x1b[2J'\n"
            "Try 'mabrel-extract --help' for more information.\n");
}

}  // namespace
}  // namespace mabrel
