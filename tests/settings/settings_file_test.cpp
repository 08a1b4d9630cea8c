// Loading and saving Mabrel.ini against real files in a fresh temporary folder, damaged
// files and a full disk included.
//
// Texts in the tables use two placeholders, expanded per test: "@" is MyPath (the temporary
// folder with its trailing separator) and "/" is the platform's separator.
#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/tiny_disk.h"
#include "testing/windows_paths.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A temporary MyPath holding the folders the cases point at.
class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"out", "a,b", "写真 ﾌｫﾙﾀﾞ", "한국 ☃"}) fs::create_directory(at(name));
#ifndef _WIN32
    // Names that only POSIX file systems allow.
    for (const char* name : {"bad\xFF", "q\"uote", "a,\"b\nc"}) fs::create_directory(at(name));
#endif
    state.MyPath = testing::folderText(dir.path());
  }

  fs::path at(const std::string& name) const { return dir.path() / toPath(name); }
  fs::path settingsFile() const { return dir / "Mabrel.ini"; }
  std::string expand(const std::string& text) const {
    return testing::expand(text, {{'@', state.MyPath}, {'/', std::string(1, kSeparator)}});
  }

  fixtures::TempDir dir;
  ChoiceState state;
};

// The size limit of a settings file.
constexpr std::size_t kLimit = std::size_t{1} << 20;

struct LoadCase {
  const char* name;
  std::optional<std::string> contents;  // nothing: no settings file at all
  std::string tPath;
  std::string aDir;
  // When set, bytes after the line end (never read as items) make the file
  // exactly this long.
  std::size_t padTo = 0;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadSettings : public SettingsFolder, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettings, ReadsDestinationAndSwitch) {
  const LoadCase& c = GetParam();
  if (c.contents) {
    std::string contents = expand(*c.contents);
    if (c.padTo > 0) contents.resize(c.padTo, 'x');
    fixtures::writeFile(settingsFile(), contents);
  }
  // Left-overs that loading must replace, whatever the file holds.
  state.tPath = "stale/";
  state.aDir = "stale";

  loadSettings(state);

  EXPECT_EQ(state.tPath, expand(c.tPath));
  EXPECT_EQ(state.aDir, c.aDir);
}

const LoadCase kLoadCases[] = {
    {"NoFile", std::nullopt, "", ""},
    {"EmptyFile", "", "", ""},
    {"EmptyItems", "\"\",\"\"\r\n", "", ""},
    {"MissingFolder", "\"@gone\",\"1\"\r\n", "", "1"},
    {"ExistingFolder", "\"@out\",\"\"\r\n", "@out/", ""},
    {"ExistingFolderWithSeparator", "\"@out/\",\"1\"\r\n", "@out/", "1"},
    {"AnyTextSwitchesSubfoldersOn", "\"@out\",\"x\"\r\n", "@out/", "1"},
    {"QuotedCommaInPath", "\"@a,b\",\"1\"\r\n", "@a,b/", "1"},
#ifdef _WIN32
    // As an earlier program wrote it on a Japanese system: code page 932.
    {"JapanesePath", "\"@\x8E\xCA\x90\x5E \xCC\xAB\xD9\xC0\xDE\",\"1\"\r\n", "@写真 ﾌｫﾙﾀﾞ/", "1"},
    // A drive saved without its separator is its root.
    {"DriveWithoutSeparator", "\"C:\",\"1\"\r\n", "C:/", "1"},
#else
    {"JapanesePath", "\"@写真 ﾌｫﾙﾀﾞ\",\"1\"\r\n", "@写真 ﾌｫﾙﾀﾞ/", "1"},
#endif
    {"JapanesePathAfterByteOrderMark", "\xEF\xBB\xBF\"@写真 ﾌｫﾙﾀﾞ\",\"1\"\r\n", "@写真 ﾌｫﾙﾀﾞ/",
     "1"},
    {"OneItemOnly", "\"@out\"\r\n", "", ""},
    {"SecondItemOnNextLine", "\"@out\"\r\n\"1\"\r\n", "", ""},
    {"LfLineEnd", "\"@out\",\"1\"\n", "@out/", "1"},
    {"CrLineEnd", "\"@out\",\"1\"\r", "@out/", "1"},
    {"NoLineEnd", "\"@out\",\"1\"", "@out/", "1"},
    {"UnquotedItemsAreTrimmed", " \t@out \t, 1 \r\n", "@out/", "1"},
    {"UnquotedEmptySwitch", "@out,  \r\n", "@out/", ""},
    {"TextAfterClosingQuoteAndExtraItems", "\"@out\" x,\"\",\"1\",\"open\r\n", "@out/", ""},
    {"UnclosedQuote", "\"@out\",\"1\r\n", "", ""},
    {"ByteOrderMark", "\xEF\xBB\xBF\"@out\",\"1\"\r\n", "@out/", "1"},
    {"RelativePathIsTakenFromMyPath", "\"out\",\"1\"\r\n", "@out/", "1"},
    // The name would otherwise reach the file system cut at the NUL, as an existing "@out".
    {"NulByteInPath", "\"@out\0/junk\",\"1\"\r\n"s, "", "1"},
    {"InvalidUtf8MissingFolder", "\"@\xFF\xFE\",\"1\"\r\n", "", "1"},
    {"HugeLine", "\"@" + std::string(std::size_t{2} << 20, 'a') + "\",\"1\"\r\n", "", ""},
    // Damaged files: loading keeps what the file still says and drops the rest.
    {"NulBytesOnly", std::string(4096, '\0'), "", ""},
    {"ControlCharacterInPath", "\"@out\x01\",\"1\"\r\n", "", "1"},
    {"InvalidUtf8Switch", "\"@out\",\"\xC3\x28\"\r\n", "@out/", "1"},
    // An over-long encoding of "/" stays two bytes of a name; decoding it would
    // reach the folder "@" + "/out".
    {"OverlongSeparatorInPath", "\"@\xC0\xAFout\",\"\"\r\n", "", ""},
    {"WholeFileAtTheLimit", "\"@out\",\"1\"\r\n", "@out/", "1", kLimit},
    {"OneByteOverTheLimit", "\"@out\",\"1\"\r\n", "", "", kLimit + 1},
    // Within the size limit, but far past what the system takes as a path.
    {"PathLongerThanTheSystemTakes", "\"@" + std::string(900000, '/') + "out\",\"1\"\r\n", "", "1"},
    // Its first line end comes before any comma: one item, no settings.
    {"PictureAsSettings", fixtures::makePicture({.entropyBytes = 20000}), "", ""},
#ifndef _WIN32
    {"InvalidUtf8ExistingFolder", "\"@bad\xFF\",\"1\"\r\n", "@bad\xFF/", "1"},
    {"DoubledQuoteInPath", "\"@q\"\"uote\",\"\"\r\n", "@q\"uote/", ""},
    {"LineBreakInsideQuotes", "\"@a,\"\"b\nc\",\"1\"\r\n", "@a,\"b\nc/", "1"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Contents, LoadSettings, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFolder, FolderNamedMabrelIniLoadsDefaults) {
  fs::create_directory(settingsFile());
  state.tPath = "stale/";
  state.aDir = "1";
  loadSettings(state);
  EXPECT_EQ(state.tPath, "");
  EXPECT_EQ(state.aDir, "");
}

// A destination on a volume that is not there at start (an unplugged stick)
// reads as none, so pictures go next to their source, yet the file keeps it
// for the start at which it is back; once the user chooses another (or none,
// after choosing one), that choice is saved instead.
TEST_F(SettingsFolder, MissingDestinationIsKeptUntilTheUserChooses) {
  struct Case {
    const char* name;
    const char* stored;      // the first item of the file
    const char* lookedFor;   // what the user is told is missing
    const char* chosen;      // the tPath the user sets before the close; "-": none
    const char* savedFirst;  // the first item after the close
  };
  const Case cases[] = {
      {"absolute, untouched", "@gone/stick", "@gone/stick/", "-", "@gone/stick"},
      {"relative, untouched", "gone", "@gone/", "-", "gone"},
      {"another destination chosen", "@gone/stick", "@gone/stick/", "@out/", "@out"},
      {"back next to the source after choosing one", "@gone/stick", "@gone/stick/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(settingsFile(), expand("\""s + c.stored + "\",\"1\"\r\n"));
    const SettingsLoad load = loadSettings(state);
    EXPECT_EQ(state.tPath, "");
    EXPECT_EQ(state.aDir, "1");
    EXPECT_EQ(state.keptPath, expand(c.stored));
    EXPECT_EQ(load.missingDestination, expand(c.lookedFor));
    EXPECT_FALSE(load.othersFile);
    EXPECT_EQ(load.file, fromPath(settingsFile()));
    if (std::string(c.chosen) != "-") {
      // As the chooser does: a choice of destination drops the kept one.
      state.tPath = expand(c.chosen);
      state.keptPath.clear();
    }
    saveSettings(state);
    EXPECT_EQ(fixtures::readFile(settingsFile()), expand("\""s + c.savedFirst + "\",\"1\"\r\n"));
  }
  // An existing destination is nothing to tell or keep.
  fixtures::writeFile(settingsFile(), expand("\"@out\",\"\"\r\n"));
  const SettingsLoad load = loadSettings(state);
  EXPECT_EQ(state.tPath, expand("@out/"));
  EXPECT_EQ(state.keptPath, "");
  EXPECT_EQ(load.missingDestination, "");
}

#ifndef _WIN32
// Another user's Mabrel.ini in a shared start folder names nothing the
// user's pictures go to, and stays as it was after the close.
TEST_F(SettingsFolder, AnotherUsersFileIsNeitherReadNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const std::string line = expand("\"@out\",\"1\"\r\n");
  fixtures::writeFile(settingsFile(), line);
  ASSERT_EQ(::chown(settingsFile().c_str(), 65534, 65534), 0);
  state.tPath = "stale/";
  const SettingsLoad load = loadSettings(state);
  EXPECT_TRUE(load.othersFile);
  EXPECT_EQ(load.file, fromPath(settingsFile()));
  EXPECT_EQ(state.tPath, "");
  EXPECT_EQ(state.aDir, "");
  EXPECT_EQ(state.keptPath, "");
  state.aDir = "1";
  saveSettings(state);
  EXPECT_EQ(fixtures::readFile(settingsFile()), line);
}
#endif

#ifdef _WIN32
// A destination on a share or in the verbatim form is absolute: it loads and
// is saved again exactly as written, not joined to MyPath.
TEST_F(SettingsFolder, UncAndVerbatimDestinationsStayAsWritten) {
  const auto unc = fixtures::uncForm(at("out"));
  if (!unc) GTEST_SKIP() << "no administrative share \\\\localhost\\C$ here";
  for (const std::string& destination : {*unc, fixtures::verbatimForm(at("out"))}) {
    SCOPED_TRACE(destination);
    const std::string line = "\"" + destination + "\",\"1\"\r\n";
    fixtures::writeFile(settingsFile(), line);
    loadSettings(state);
    EXPECT_EQ(state.tPath, destination + "\\");
    EXPECT_EQ(state.aDir, "1");
    saveSettings(state);
    EXPECT_EQ(fixtures::readFile(settingsFile()), line);
  }
}
#endif

struct RoundTrip {
  const char* name;
  std::string tPath;
  std::string aDir;
  std::string line;  // the file's exact bytes after saving
  std::string loadedADir;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class SaveAndLoad : public SettingsFolder, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(SaveAndLoad, WritesOneLineAndReadsItBack) {
  const RoundTrip& c = GetParam();
  // A longer previous file must be replaced, not overwritten in place.
  fixtures::writeFile(settingsFile(), "\"" + std::string(300, 'z') + "\",\"1\"\r\n");
  state.tPath = expand(c.tPath);
  state.aDir = c.aDir;

  saveSettings(state);

  EXPECT_EQ(fixtures::readFile(settingsFile()), expand(c.line));
  EXPECT_FALSE(fs::exists(dir / "Mabrel.ini.tmp"));
  // Saving leaves the state usable as it was.
  EXPECT_EQ(state.tPath, expand(c.tPath));
  EXPECT_EQ(state.aDir, c.aDir);

  ChoiceState loaded;
  loaded.MyPath = state.MyPath;
  loadSettings(loaded);
  EXPECT_EQ(loaded.tPath, expand(c.tPath));
  EXPECT_EQ(loaded.aDir, c.loadedADir);
}

const RoundTrip kRoundTrips[] = {
    {"NothingSet", "", "", "\"\",\"\"\r\n", ""},
    {"DestinationAndSubfolders", "@out/", "1", "\"@out\",\"1\"\r\n", "1"},
    {"RunSubfolderNameSavedAsOne", "@out/", "写真/", "\"@out\",\"1\"\r\n", "1"},
#ifdef _WIN32
    // In the ANSI code page (932 here), and as UTF-8 behind a byte-order mark
    // what that code page cannot hold.
    {"JapaneseDestination", "@写真 ﾌｫﾙﾀﾞ/", "",
     "\"@\x8E\xCA\x90\x5E \xCC\xAB\xD9\xC0\xDE\",\"\"\r\n", ""},
    {"DestinationOutsideTheCodePage", "@한국 ☃/", "1", "\xEF\xBB\xBF\"@한국 ☃\",\"1\"\r\n", "1"},
#else
    {"JapaneseDestination", "@写真 ﾌｫﾙﾀﾞ/", "", "\"@写真 ﾌｫﾙﾀﾞ\",\"\"\r\n", ""},
    {"DestinationOutsideTheCodePage", "@한국 ☃/", "1", "\"@한국 ☃\",\"1\"\r\n", "1"},
#endif
    {"CommaInDestination", "@a,b/", "1", "\"@a,b\",\"1\"\r\n", "1"},
#ifndef _WIN32
    {"RootFolderKeepsItsSeparator", "/", "1", "\"/\",\"1\"\r\n", "1"},
    {"QuoteAndLineBreakInDestination", "@a,\"b\nc/", "1", "\"@a,\"\"b\nc\",\"1\"\r\n", "1"},
    {"InvalidUtf8Destination", "@bad\xFF/", "", "\"@bad\xFF\",\"\"\r\n", ""},
#endif
};

INSTANTIATE_TEST_SUITE_P(States, SaveAndLoad, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Saves into myPath and returns the error it throws; fails the test when nothing is thrown.
std::optional<fs::filesystem_error> saveFailure(const std::string& myPath) {
  ChoiceState state;
  state.MyPath = myPath;
  state.tPath = myPath + "out" + kSeparator;
  state.aDir = "1";
  try {
    saveSettings(state);
  } catch (const fs::filesystem_error& error) {
    return error;
  }
  ADD_FAILURE() << "saveSettings did not throw";
  return std::nullopt;
}

TEST_F(SettingsFolder, SaveIntoMissingFolderThrows) {
  const std::string myPath = expand("@missing/");
  const auto error = saveFailure(myPath);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path1(), settingsFilePath(myPath));
  EXPECT_EQ(error->code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(at("missing")));
}

TEST_F(SettingsFolder, SaveWhereAFileStandsForTheFolderThrowsAndLeavesTheFile) {
  fixtures::writeFile(at("blocker"), "keep");
  const std::string myPath = expand("@blocker/");
  const auto error = saveFailure(myPath);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path1(), settingsFilePath(myPath));
#ifndef _WIN32
  EXPECT_EQ(error->code(), std::errc::not_a_directory);
#endif
  EXPECT_EQ(fixtures::readFile(at("blocker")), "keep");
}

TEST_F(SettingsFolder, SaveOverAFolderNamedMabrelIniThrowsAndCleansUp) {
  fs::create_directory(settingsFile());
  fixtures::writeFile(settingsFile() / "inside", "keep");
  const auto error = saveFailure(state.MyPath);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path1(), settingsFile());
  EXPECT_TRUE(error->code());
  EXPECT_EQ(fixtures::readFile(settingsFile() / "inside"), "keep");
  EXPECT_FALSE(fs::exists(dir / "Mabrel.ini.tmp"));
}

// The names in the settings folder other than those of folders.
[[maybe_unused]] std::vector<std::string> namesBeside(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.symlink_status().type() != fs::file_type::directory) {
      names.push_back(fromPath(entry.path().filename()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

#ifndef _WIN32
// Links planted where a temporary file under a fixed name would go, by someone
// who may write to the folder: saving writes through none of them, leaves
// them as they are and creates no file they point to.
TEST_F(SettingsFolder, SaveWritesThroughNoPlantedLink) {
  fixtures::TempDir elsewhere;
  fixtures::writeFile(elsewhere / "victim", "precious");
  fs::create_symlink(elsewhere / "victim", dir / "Mabrel.ini.tmp");
  fs::create_symlink(elsewhere / "created", dir / "Mabrel.ini.tmp.tmp");
  fixtures::writeFile(dir / "Mabrel.ini.new", "other");
  state.tPath = expand("@out/");
  state.aDir = "1";

  for (int save = 0; save < 2; ++save) {
    saveSettings(state);
    EXPECT_EQ(fixtures::readFile(settingsFile()), expand("\"@out\",\"1\"\r\n"));
    EXPECT_FALSE(fs::is_symlink(settingsFile()));
    EXPECT_EQ(fixtures::readFile(elsewhere / "victim"), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "created")));
    EXPECT_EQ(fs::read_symlink(dir / "Mabrel.ini.tmp"), elsewhere / "victim");
    EXPECT_EQ(namesBeside(dir.path()),
              (std::vector<std::string>{"Mabrel.ini", "Mabrel.ini.new", "Mabrel.ini.tmp",
                                        "Mabrel.ini.tmp.tmp"}));
  }
}

// A failed save leaves no temporary file of any name behind.
TEST_F(SettingsFolder, FailedSaveLeavesNoTemporaryFile) {
  fs::create_directory(settingsFile());
  fixtures::writeFile(settingsFile() / "inside", "keep");
  EXPECT_THROW(saveSettings(state), fs::filesystem_error);
  EXPECT_TRUE(namesBeside(dir.path()).empty());
}
#endif

// A tiny disk filled to the last byte. Needs root; the test is skipped where mounting is not
// allowed.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tiny.mounted()) GTEST_SKIP() << tiny.reason();
  }

  fixtures::TempDir dir;
  fs::path disk = dir / "disk";
  testing::TinyDisk tiny{disk, "64k"};
};

TEST_F(FullDisk, SaveFailsWithTheSystemReasonAndKeepsThePreviousFile) {
  const std::string previous = "\"/old\",\"1\"\r\n";
  fixtures::writeFile(disk / "Mabrel.ini", previous);
  ASSERT_TRUE(tiny.fill());

  const std::string myPath = testing::folderText(disk);
  const auto error = saveFailure(myPath);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path1(), disk / "Mabrel.ini");
  EXPECT_EQ(error->code(), std::errc::no_space_on_device);
  EXPECT_EQ(fixtures::readFile(disk / "Mabrel.ini"), previous);
  EXPECT_FALSE(fs::exists(disk / "Mabrel.ini.tmp"));
}

}  // namespace
}  // namespace mabrel
