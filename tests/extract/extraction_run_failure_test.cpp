// Failures of the extraction run: each ends the run with one message naming
// the path and the reason, enables the load button again, and writes nothing
// beyond the pictures that were already whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "extract/extraction_run.h"
#include "platform/path_text.h"
#include "testing/faulty_file_system.h"
#include "testing/jpeg_fixtures.h"
#include "testing/recording_run_host.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::fileHolds;
using testing::folderText;
using testing::makeSource;
using testing::RecordingRunHost;
using testing::tree;

// Bundles what a case may change. The state and host are references to the fixture's own members,
// so a change made in arrange reaches the run directly. File names are appended straight to
// folderText's result, which therefore has to end with a separator.
struct World {
  fs::path dir;
  fs::path in;
  ChoiceState& state;
  RecordingRunHost& host;
  std::string srcFile() const { return folderText(in) + "photos.lzh"; }
};

struct FailureCase {
  // Also becomes the test's name suffix in INSTANTIATE_TEST_SUITE_P, so it must be unique and hold
  // nothing but letters, digits and underscores.
  const char* label;
  // Prepares the folder, the choices and the host; the source in/photos.lzh
  // holds two pictures unless the case changes it.
  std::function<void(World&)> arrange;
  // Computed from the world because the temporary folder's path isn't known until the test runs.
  // It gives the text inside the quotes; the test adds the surrounding message "...".
  std::function<std::string(const World&)> message;
  // Files the run may add: none, unless a picture got written before the failure.
  std::vector<const char*> added = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing parameter,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

void pickFolder(World& w) {
  fs::create_directory(w.in / "folder.lzh");
  w.host.pick(folderText(w.in), "folder.lzh");
}

// The run takes the source away while it announces picture `number`, between
// the scan's find and the picture's read.
void disturbAt(World& w, int number, std::function<void(const fs::path&)> act) {
  // The zeros are fixed, so this fits picture numbers 1 to 9: number 2 gives 002, but 10 would
  // give 0010. The match is on the whole line, so if the run's status wording changes, act is
  // never called and the case no longer produces its failure.
  const std::string status = "setStatus \"  00" + std::to_string(number) + "個目を抽出\"";
  const fs::path source = w.in / "photos.lzh";
  // Captures by copy because the callback runs after this function has returned, when its locals
  // and parameters are gone.
  w.host.onCall([=](const std::string& line) {
    if (line == status) act(source);
  });
}

// Where a case sets up two faults at once, the expected message also pins which one the run
// reports first.
const FailureCase kCases[] = {
    {"SourceMissing", [](World& w) { w.host.pick(folderText(w.in), "gone.lzh"); },
     [](const World& w) {
       return folderText(w.in) +
              "gone.lzh を読めません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"SourceMissingWithASubfolderToMake",
     [](World& w) {
       w.host.pick(folderText(w.in), "gone.lzh");
       // With a subfolder requested, a run that made folders before opening the source would leave
       // "gone" behind, and the tree comparison would catch it.
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.in) +
              "gone.lzh を読めません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"SourceMissingInAMissingFolder",
     [](World& w) { w.host.pick(folderText(w.dir / "gone"), "gone.lzh"); },
     [](const World& w) {
       return folderText(w.dir / "gone") +
              "gone.lzh を読めません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"SourceMissingInAMissingFolderWithADestination",
     [](World& w) {
       w.host.pick(folderText(w.dir / "gone"), "gone.lzh");
       // Source and destination are both missing here; the message has to name the source, so that
       // check comes ahead of anything done to the destination.
       w.state.tPath = folderText(w.dir / "missing");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.dir / "gone") +
              "gone.lzh を読めません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"SourceIsAFolder", pickFolder,
     [](const World& w) {
       return folderText(w.in) + "folder.lzh を読めません。\nファイルではなくフォルダです。";
     }},
    {"NameShorterThanFourCharacters",
     [](World& w) {
       // The file exists and can be read, so what fails is the name: output names come from
       // dropping the last four characters, and "abc" has three.
       writeFile(w.in / "abc", "abc");
       w.host.pick(folderText(w.in), "abc");
     },
     [](const World& w) {
       return folderText(w.in) +
              "abc から出力先の名前を作れません。\nファイル名が4文字より短いです。";
     }},
    {"SubfolderParentMissing",
     [](World& w) {
       // The missing folder is the parent, yet the message names the subfolder that could not be
       // made in it. Without aDir, as in DestinationMissing, it names the destination itself.
       w.state.tPath = folderText(w.dir / "missing");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.dir / "missing") +
              "photos を作成できません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"FileWhereTheSubfolderGoes",
     [](World& w) {
       // Takes the name the subfolder needs: photos.lzh less its last four characters is photos.
       writeFile(w.in / "photos", "a file");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.in) + "photos を作成できません。\n同じ名前のファイルがあります。";
     }},
    {"DestinationMissing", [](World& w) { w.state.tPath = folderText(w.dir / "missing"); },
     [](const World& w) {
       return folderText(w.dir / "missing") +
              " に書き込めません。\nファイルまたはフォルダが見つかりません。";
     }},
#ifdef _WIN32
    // Windows cannot make these names; the run says so before writing anything.
    {"DeviceNameAsSubfolder",
     [](World& w) {
       // Dropping the last four characters of con_bin leaves con, a reserved name that the
       // source's own name does not reveal.
       writeFile(w.in / "con_bin", "x");
       w.host.pick(folderText(w.in), "con_bin");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.in) + "con_bin から出力先の名前を作れません。\n" +
              "「con」は Windows が装置に使う名前のため作れません。";
     }},
    {"DestinationNamedAsADevice",
     [](World& w) { w.state.tPath = folderText(w.dir / "CON"); },
     [](const World& w) {
       return folderText(w.dir / "CON") + " に書き込めません。\n" +
              "「CON」は Windows が装置に使う名前のため作れません。";
     }},
    {"SubfolderInADestinationNamedAsADevice",
     [](World& w) {
       // The bad name is in the destination, so the message names that folder and not the photos
       // subfolder, unlike the case of a destination that is merely missing.
       w.state.tPath = folderText(w.dir / "aux");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.dir / "aux") + " に書き込めません。\n" +
              "「aux」は Windows が装置に使う名前のため作れません。";
     }},
    {"SubfolderOfDotsAlone",
     [](World& w) {
       // Eight characters less the last four, "docx", leave ". ..", which consists of nothing but
       // dots and a space.
       writeFile(w.in / ". ..docx", "x");
       w.host.pick(folderText(w.in), ". ..docx");
       w.state.aDir = "1";
     },
     [](const World& w) {
       return folderText(w.in) + ". ..docx から出力先の名前を作れません。\n" +
              "サブフォルダの名前が「. ..」になります。";
     }},
#endif
    {"SourceVanishesBeforeAPictureIsRead",
     [](World& w) { disturbAt(w, 1, [](const fs::path& p) { fs::remove(p); }); },
     [](const World& w) {
       return w.srcFile() + " を読めません。\nファイルまたはフォルダが見つかりません。";
     }},
    {"SourceShrinksUnderThePicture",
     [](World& w) {
       // Cut into the second picture: past the 600 filler bytes at the end.
       disturbAt(w, 2, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 700); });
     },
     [](const World& w) {
       return w.srcFile() + " を読めません。\n読み込みの途中でファイルが短くなりました。";
     },
     {"in/photos_001.jpg"}},
};

class RunFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  fixtures::TempDir dir;
  ChoiceState state;
  // Built from state, so it must stay declared after it: members are initialised in declaration
  // order.
  RecordingRunHost host{state};
};

TEST_P(RunFailureTest, EndsWithOneMessageAndTheButtonEnabled) {
  const FailureCase& c = GetParam();
  World world{dir.path(), dir / "in", state, host};
  fs::create_directory(world.in);
  // The trailing 600 bytes of filler are tied to SourceShrinksUnderThePicture: cutting 700 bytes
  // there removes the filler and the last 100 bytes of picture two. Filler of 700 or more would
  // leave that picture whole.
  const auto source = makeSource(2, 800, 600);
  writeFile(world.in / "photos.lzh", source.bytes);
  host.pick(folderText(world.in), "photos.lzh");
  // Runs after the default pick so a case can replace it, and before the snapshot below so that
  // files the case creates count as already there.
  c.arrange(world);
  std::vector<std::string> expected = tree(dir.path());

  const JpegPatterns patterns = buildPatterns();
  ExtractionRun extraction(state, patterns);
  extraction.run(host);

  EXPECT_EQ(extraction.outcome(), ExtractionRun::Outcome::Failed);
  const auto& lines = host.lines();
  // An assertion that stops the test, since with fewer than two lines the index size() - 2 below
  // would wrap around.
  ASSERT_GE(lines.size(), 2u);
  // The order matters as well as the presence: the button is enabled first, and the message is the
  // very last call.
  EXPECT_EQ(lines[lines.size() - 2], "setLoadEnabled true");
  EXPECT_EQ(lines.back(), "message \"" + c.message(world) + "\"");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("message", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "beep"), 0);

  // The tree is as before, but for whole pictures written before the failure
  // and a source the case itself changed.
  std::vector<std::string> after = tree(dir.path());
  // An entry of the tree is a path, a space and a size, so the source is matched by its path as a
  // prefix. It is dropped from both lists because some cases delete or shorten it during the run.
  const std::string sourceEntry = fromPath(fs::path("in") / "photos.lzh");
  const auto isSource = [&](const std::string& e) { return e.rfind(sourceEntry, 0) == 0; };
  std::erase_if(after, isSource);
  std::erase_if(expected, isSource);
  for (const char* added : c.added) {
    // Turns the slash into the platform's separator, so the entry matches what tree() lists on
    // Windows too.
    const fs::path entry = fs::path(added).make_preferred();
    // Compared with the first picture whatever the name, so a case that adds a later picture needs
    // this line and the size below changed.
    EXPECT_TRUE(fileHolds(dir / entry, source.pictures[0]));
    expected.push_back(fromPath(entry) + " " + std::to_string(source.pictures[0].size()));
  }
  // The added entries were appended at the end. Only expected is sorted here, so the comparison
  // relies on tree() returning its entries in order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

#ifndef _WIN32
// Permission checks do not apply to root, so as root the test works as the
// unprivileged user "nobody" for the run's duration (effective uid only; the
// real one gets it back).
class AsUnprivileged {
 public:
  AsUnprivileged() {
    // Remembers whether the switch succeeded, so the destructor restores root only if it was given
    // up here.
    if (::geteuid() == 0) dropped_ = ::seteuid(65534) == 0;
    // Asks again instead of using dropped_: an ordinary user never switches and is still fine,
    // while a root process whose seteuid failed is not.
    ok_ = ::geteuid() != 0;
  }
  ~AsUnprivileged() {
    // Carrying on under the wrong user would distort the tests that follow in this process, so a
    // failed restore ends it.
    if (dropped_ && ::seteuid(0) != 0) std::abort();
  }
  bool ok() const { return ok_; }

 private:
  bool dropped_ = false;
  bool ok_ = false;
};

class RunPermissionTest : public ::testing::Test {
 protected:
  RunPermissionTest() {
    // The unprivileged user must be able to pass through the temporary folder and write in it, or
    // the run would fail for a reason other than the one under test. The permissions of "in" are
    // set explicitly because the umask may narrow those of a new folder.
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(dir / "in");
    fs::permissions(dir / "in", fs::perms::all);
    writeFile(dir / "in" / "photos.lzh", source.bytes);
    host.pick(folderText(dir / "in"), "photos.lzh");
  }

  // Returns the host's last line, or an empty string when root's rights could not be given up;
  // callers take the empty string as the signal to skip.
  std::string runUnprivileged() {
    const JpegPatterns patterns = buildPatterns();
    ExtractionRun extraction(state, patterns);
    {
      // Lives in its own block so that the original user is back before the checks and the removal
      // of the temporary folder.
      AsUnprivileged guard;
      if (!guard.ok()) return "";
      extraction.run(host);
    }
    EXPECT_EQ(extraction.outcome(), ExtractionRun::Outcome::Failed);
    EXPECT_EQ(host.lines()[host.lines().size() - 2], "setLoadEnabled true");
    return host.lines().back();
  }

  fixtures::TempDir dir;
  testing::Source source = makeSource(1);
  ChoiceState state;
  RecordingRunHost host{state};
};

TEST_F(RunPermissionTest, UnreadableSource) {
  fs::permissions(dir / "in" / "photos.lzh", fs::perms::none);
  const std::string last = runUnprivileged();
  if (last.empty()) GTEST_SKIP() << "cannot run without the right to read every file";
  EXPECT_EQ(last, "message \"" + folderText(dir / "in") +
                      "photos.lzh を読めません。\nアクセスが拒否されました。\"");
}

TEST_F(RunPermissionTest, UnwritableDestinationLeavesNothing) {
  fs::create_directory(dir / "out");
  // Read and execute without write: the folder can be entered and listed, but nothing can be
  // created in it.
  fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  state.tPath = folderText(dir / "out");
  const std::string last = runUnprivileged();
  if (last.empty()) GTEST_SKIP() << "cannot run without the right to write every folder";
  EXPECT_EQ(last, "message \"" + folderText(dir / "out") +
                      "photos_001.jpg に書き込めません。\nアクセスが拒否されました。\"");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}
#else
// Keeps the same suite and test names as on POSIX, so the test shows up as skipped instead of
// silently disappearing.
TEST(RunPermissionTest, UnreadableSource) {
  GTEST_SKIP() << "needs running as another user (nobody), a POSIX notion";
}
TEST(RunPermissionTest, UnwritableDestinationLeavesNothing) {
  GTEST_SKIP() << "needs running as another user (nobody), a POSIX notion";
}
#endif

// The same refusal for any user on any platform: the faulty file system
// refuses every creation in the destination as a folder without the right
// to write does.
TEST(RunRefusedCreation, UnwritableDestinationLeavesNothing) {
  fixtures::TempDir dir;
  writeFile(dir / "photos.lzh", makeSource(1).bytes);
  fs::create_directory(dir / "out");
  // The first thing created differs: without a subfolder it is the picture file, with one it is
  // the folder photos. Both rounds share the out folder, so the first must leave it empty for the
  // second.
  for (const bool subfolder : {false, true}) {
    SCOPED_TRACE(subfolder ? "subfolder" : "destination");
    ChoiceState state;
    RecordingRunHost host{state};
    host.pick(folderText(dir.path()), "photos.lzh");
    state.tPath = folderText(dir / "out");
    state.aDir = subfolder ? "1" : "";
    testing::FaultyFileSystem files;
    files.refuseCreation(fromPath(dir / "out"),
                         std::make_error_code(std::errc::permission_denied));
    // Declared after files, so it is destroyed before the file system it refers to.
    FileSystemOverride use(files);
    const JpegPatterns patterns = buildPatterns();
    ExtractionRun extraction(state, patterns);

    extraction.run(host);

    EXPECT_EQ(extraction.outcome(), ExtractionRun::Outcome::Failed);
    EXPECT_EQ(host.lines().back(),
              "message \"" + folderText(dir / "out") +
                  (subfolder ? "photos を作成できません。" : "photos_001.jpg に書き込めません。") +
                  "\nアクセスが拒否されました。\"");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

}  // namespace
}  // namespace mabrel
