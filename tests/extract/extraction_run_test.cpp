// The extraction run end to end with a recording host in a temporary folder:
// where the pictures go, what the host is told and in which order, and what
// the run leaves in the ChoiceState.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/extraction_run.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/recording_observer.h"
#include "testing/recording_run_host.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;
using testing::folderText;
using testing::makeSource;
using testing::RecordingObserver;
using testing::RecordingRunHost;

// A string, not the bare character, so that it can follow a literal: "photos" + kSeparator would
// be pointer arithmetic.
const std::string kSep(1, kSeparator);

// Each test gets its own temporary folder, ChoiceState and host. A test arranges state and the
// picked source, calls run(), then compares the folders, the host's record and state with what it
// expects.
class ExtractionRunTest : public ::testing::Test {
 protected:
  // The host works on the same state the run gets, so state must be declared before host. Only in/
  // is made here; a test that needs another destination creates it itself.
  ExtractionRunTest() : host(state) { fs::create_directory(in()); }

  fs::path in() const { return dir / "in"; }

  // Writes a source into in/ and lets the chooser pick it.
  void pickSource(const std::string& bytes, const std::string& name = "photos.lzh") {
    writeFile(in() / name, bytes);
    // The chooser hands over folder and name separately. A test that calls host.pick() without
    // writing the file gets a source that doesn't exist, and one that calls neither gets a
    // cancelled chooser.
    host.pick(folderText(in()), name);
  }

  // Builds a fresh ExtractionRun on the shared state, so a second call in one test starts from
  // what the first left there. The outcome is copied out because the run object ends with this
  // function.
  void run(RunOptions options = {}) {
    ExtractionRun extraction(state, patterns, std::move(options));
    extraction.run(host);
    outcome = extraction.outcome();
  }

  // The steps of a run that got through to its summary.
  std::vector<std::string> summarySteps(const std::string& srcFile, std::int64_t length,
                                        int pictures, const std::string& destination) const {
    // The opening steps are the same whatever the source holds: caption with the full source path,
    // button off, status cleared, then a progress range equal to the source's length in bytes.
    std::vector<std::string> steps = {
        "chooseSource",   "setCaption \"Mabrel_" + srcFile + "\"",        "setLoadEnabled false",
        "setStatus \"\"", "setProgressRange 0 " + std::to_string(length), "showProgress 0",
    };
    // Pictures count from 1, and with none the loop adds nothing, so an empty result still has the
    // opening and closing steps.
    for (int c = 1; c <= pictures; ++c)
      steps.push_back("setStatus \"  " + fmt3(c) + "個目を抽出\"");
    // The closing order matters to the tests that index from the end: progress at the full length,
    // beep, count, message with the destination, and the button enabled again as the last step.
    steps.push_back("showProgress " + std::to_string(length));
    steps.push_back("beep");
    steps.push_back("setStatus \" " + std::to_string(pictures) + "個の作成を終了\"");
    steps.push_back("message \"作成先は、" + destination + " です。\"");
    steps.push_back("setLoadEnabled true");
    return steps;
  }

  // Pads to at least three digits and never cuts: 7 gives "007", 42 gives "042", 1000 stays
  // "1000".
  static std::string fmt3(int c) {
    std::string digits = std::to_string(c);
    // The size is unsigned, so without the guard four digits would make 3 - 4 wrap to a huge count
    // of zeros.
    return std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
  }

  fixtures::TempDir dir;
  ChoiceState state;
  JpegPatterns patterns = buildPatterns();
  RecordingRunHost host;
  // Starts as NotRun, so an expectation of any other outcome can't hold until run() has stored
  // one.
  ExtractionRun::Outcome outcome = ExtractionRun::Outcome::NotRun;
};

// One combination of the user's choices and the folder it must lead to. The paths are relative to
// the temporary folder, which doesn't exist yet when the table is built.
struct DestinationCase {
  const char* label;
  const char* tPath;     // under the temporary folder; empty: next to the source
  bool subfolder;        // aDir "1"
  bool subfolderExists;  // the subfolder is there before the run, holding a file
  const char* expected;  // the effective destination, under the temporary folder
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; it then prints the label where it would otherwise dump the struct's bytes.
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.label; }

class DestinationTest : public ExtractionRunTest,
                        public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTest, PicturesLandWhereTheChoicesSay) {
  const DestinationCase& c = GetParam();
  const auto source = makeSource(2);
  pickSource(source.bytes);
  // An empty tPath leaves the state's default alone, which sends the pictures next to the source.
  if (*c.tPath) {
    fs::create_directory(dir / c.tPath);
    state.tPath = folderText(dir / c.tPath);
  }
  if (c.subfolder) state.aDir = "1";
  // The table writes "in/photos" with a slash. The destination also appears as text in the
  // expected message, so on Windows it must have backslashes to match.
  const fs::path destination = dir / fs::path(c.expected).make_preferred();
  if (c.subfolderExists) {
    // create_directory makes one level only. The parent is there already: "out" was created just
    // above, and in/ by the fixture.
    fs::create_directory(destination);
    writeFile(destination / "keep.txt", "keep");
  }

  run();

  const std::string srcFile = folderText(in()) + "photos.lzh";
  EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished);
  EXPECT_EQ(host.steps(), summarySteps(srcFile, static_cast<std::int64_t>(source.bytes.size()), 2,
                                       folderText(destination)));
  EXPECT_TRUE(fileHolds(destination / "photos_001.jpg", source.pictures[0]));
  EXPECT_TRUE(fileHolds(destination / "photos_002.jpg", source.pictures[1]));
  std::vector<std::string> expected = {"photos_001.jpg", "photos_002.jpg"};
  // The file that was in the subfolder before the run has to survive next to the new pictures.
  if (c.subfolderExists) expected.push_back("keep.txt");
  if (destination == in()) expected.push_back("photos.lzh");
  // The names were appended by case, not by alphabet: "keep.txt" comes after the pictures until
  // this sort, while entries() is compared as an ordered list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(destination), expected);
  if (destination != in()) {
    // Only the source, and the subfolder when it lies next to the source.
    std::vector<std::string> besideSource = {"photos.lzh"};
    if (destination.parent_path() == in()) besideSource = {"photos", "photos.lzh"};
    EXPECT_EQ(entries(in()), besideSource);
  }

  // What the run leaves behind for the next one.
  EXPECT_EQ(state.jpName, "photos");
  // jpPath is the destination without the subfolder, even in the cases where the pictures went one
  // level deeper.
  EXPECT_EQ(state.jpPath, *c.tPath ? folderText(dir / c.tPath) : folderText(in()));
  // The run replaces the "1" that asked for a subfolder with the subfolder's name and a separator.
  // A test that runs again on the same state must therefore set aDir anew.
  EXPECT_EQ(state.aDir, c.subfolder ? "photos" + kSep : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationTest,
    ::testing::Values(DestinationCase{"NextToSource", "", false, false, "in"},
                      DestinationCase{"FixedDestination", "out", false, false, "out"},
                      DestinationCase{"SubfolderNextToSource", "", true, false, "in/photos"},
                      DestinationCase{"SubfolderInDestination", "out", true, false, "out/photos"},
                      DestinationCase{"SubfolderAlreadyThere", "out", true, true, "out/photos"}),
    [](const auto& info) { return std::string(info.param.label); });

// A four-letter extension leaves a dot at the end of the name ("report_lo."),
// and a name may end in a space: Windows makes no folder of such a name, so
// there the subfolder loses them as Explorer would drop them; elsewhere the
// name stays. The pictures keep the name whole.
TEST_F(ExtractionRunTest, SubfolderNamesFollowThePlatformsRules) {
  // The base name is the source name without its last four characters, whatever they are:
  // "report_lo.docx" loses "docx" and keeps the dot, "plain.zip" loses ".zip" and ends cleanly.
  // The folder columns differ by platform, the picture column doesn't.
  struct Case {
    const char* source;
    const char* folderOnWindows;
    const char* folderElsewhere;
    const char* picture;
  };
  const Case kCases[] = {
      {"report_lo.docx", "report_lo", "report_lo.", "report_lo._001.jpg"},
      {"novel.epub", "novel", "novel.", "novel._001.jpg"},
      {"photo .lzh", "photo", "photo ", "photo _001.jpg"},
      {"album ..jpeg", "album", "album ..", "album .._001.jpg"},
      {"plain.zip", "plain", "plain", "plain_001.jpg"},
  };
  const auto source = makeSource(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    // The previous case left its own subfolder name in aDir and its path and name in the other
    // fields, so each case starts from a blank state.
    state = ChoiceState{};
    state.aDir = "1";
    pickSource(source.bytes, c.source);
#ifdef _WIN32
    const fs::path folder = in() / toPath(c.folderOnWindows);
#else
    const fs::path folder = in() / toPath(c.folderElsewhere);
#endif

    run();

    EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished) << host.lines().back();
    EXPECT_TRUE(fileHolds(folder / toPath(c.picture), source.pictures[0]));
    // The state must remember the folder that was really made, so on Windows "album .." is
    // recorded as "album" plus the separator.
    EXPECT_EQ(state.aDir, fromPath(folder.filename()) + kSep);
    // The last line is the button being enabled again, so the closing message is the one before
    // it.
    EXPECT_EQ(host.lines()[host.lines().size() - 2],
              "message \"作成先は、" + folderText(folder) + " です。\"");
  }
}

#ifdef _WIN32
// A destination named as a device is refused (see the failure cases), but in
// the verbatim form a folder may bear such a name: the run takes it as written.
TEST_F(ExtractionRunTest, AVerbatimDestinationMayBearADevicesName) {
  // The literal spells \\?\, the prefix that makes Windows skip its usual parsing of names.
  // Without it "aux" would mean the device.
  const std::string folder = "\\\\?\\" + fromPath(dir / "aux");
  std::error_code made;
  // The error_code overload doesn't throw, so a system that refuses such a folder skips the test
  // instead of failing it.
  if (!fs::create_directory(toPath(folder), made)) {
    GTEST_SKIP() << "cannot make a folder named aux here: " << made.message();
  }
  const auto source = makeSource(1);
  pickSource(source.bytes);
  state.tPath = folder + kSep;

  run();

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished) << host.lines().back();
  EXPECT_TRUE(fileHolds(toPath(folder + kSep + "photos_001.jpg"), source.pictures[0]));
  std::error_code ignored;
  // Removed here through the same verbatim path, since an ordinary path ending in "aux" would not
  // reach the folder.
  fs::remove_all(toPath(folder), ignored);
}
#endif

// A destination at the root of the file system already ends in a separator;
// the subfolder goes straight under it.
TEST_F(ExtractionRunTest, SubfolderAtTheRoot) {
  const fs::path root = fs::path("/").root_path();
  // Borrowing the temporary folder's name keeps this one from clashing with other folders at the
  // root. The source is this name plus ".lzh", so cutting four characters gives the subfolder
  // exactly this name.
  const std::string name = "mabrel-root-" + dir.path().filename().string();
  const fs::path subfolder = root / name;
  std::error_code probe;
  // Tries out whether the root is writable. The call also returns false for a folder that already
  // exists, and then the test is skipped too.
  if (!fs::create_directory(subfolder, probe)) {
    GTEST_SKIP() << "cannot create a folder at the root here: " << probe.message();
  }
  // The trial folder goes away again, so that the run has to create the subfolder itself.
  fs::remove(subfolder);
  // Removes what the run makes at the root, whatever the outcome.
  struct Cleanup {
    // Declared only after the skip above: a folder that was there before the test is never deleted
    // by it. The destructor also runs if an exception leaves the test.
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{subfolder};
  const auto source = makeSource(1);
  pickSource(source.bytes, name + ".lzh");
  state.tPath = fromPath(root);
  state.aDir = "1";

  run();

  EXPECT_TRUE(fileHolds(subfolder / (name + "_001.jpg"), source.pictures[0]));
  // Root and name are joined with no separator between them, so a doubled one in the message would
  // fail here.
  EXPECT_EQ(host.lines()[host.lines().size() - 2],
            "message \"作成先は、" + fromPath(root) + name + kSep + " です。\"");
}

TEST_F(ExtractionRunTest, CancelledChooserChangesNothing) {
  // No source is picked, so the chooser reports a cancel. The fields hold recognisable values from
  // an imagined earlier run, which a stray write would change.
  state = ChoiceState{"/dest/", "1", "/earlier/", "", "/settings/"};
  const ChoiceState before = state;

  run();

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Cancelled);
  // The button is enabled at the end although this run never disabled it: that call belongs to
  // every way out, not just to a run that extracted something.
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"chooseSource", "setLoadEnabled true"}));
  EXPECT_EQ(state.tPath, before.tPath);
  EXPECT_EQ(state.aDir, before.aDir);
  EXPECT_EQ(state.jpPath, before.jpPath);
  EXPECT_EQ(state.jpName, before.jpName);
}

// The source holds a real picture, so it is the name alone that stops the run. The refusal comes
// before the caption, the status or the progress is touched.
TEST_F(ExtractionRunTest, TheWindowProgramItselfIsRefused) {
  const auto source = makeSource(1);
  const std::string own(kWindowProgramName);
  pickSource(source.bytes, own);

  run();

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Refused);
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"chooseSource",
                                                    "message \"おい、おい、そんなことするなよ！\"",
                                                    "setLoadEnabled true"}));
  // The refused name is still recorded, and whole: the four characters are not cut off it.
  EXPECT_EQ(state.jpName, own);
  EXPECT_EQ(entries(in()), std::vector<std::string>{own});
}

// The comparison is exact and case-sensitive: near names are ordinary sources.
TEST_F(ExtractionRunTest, NamesNearTheProgramsAreExtracted) {
  const auto source = makeSource(1);
  std::string lower(kWindowProgramName);
  lower[0] = 'm';
  // The first name differs from the program's in one letter, the second merely begins with it; a
  // comparison that ignored case or looked at a prefix would refuse one of them.
  for (const std::string& name : {lower, std::string(kWindowProgramName) + ".lzh"}) {
    SCOPED_TRACE(name);
    pickSource(source.bytes, name);
    run();
    EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished);
  }
}

// Finding nothing is a finished run, not a failure: the progress covers all 5000 bytes, the count
// says 0, and the message still names the destination.
TEST_F(ExtractionRunTest, SourceWithoutPicturesStillShowsTheSummary) {
  const std::string bytes = fixtures::randomBytes(5000, 3, true);
  pickSource(bytes);

  run();

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished);
  EXPECT_EQ(host.steps(), summarySteps(folderText(in()) + "photos.lzh", 5000, 0, folderText(in())));
  EXPECT_EQ(entries(in()), std::vector<std::string>{"photos.lzh"});
}

// Three digits are a minimum width, so the names go from photos_999.jpg straight to
// photos_1000.jpg. Picture n is pictures[n - 1] in the source.
TEST_F(ExtractionRunTest, TheThousandthPictureHasFourDigits) {
  const auto source = makeSource(1001, 20, 5);
  pickSource(source.bytes);

  run();

  EXPECT_TRUE(fileHolds(in() / "photos_999.jpg", source.pictures[998]));
  EXPECT_TRUE(fileHolds(in() / "photos_1000.jpg", source.pictures[999]));
  EXPECT_TRUE(fileHolds(in() / "photos_1001.jpg", source.pictures[1000]));
  EXPECT_FALSE(fs::exists(in() / "photos_0999.jpg"));
  // 1001 pictures and the source itself.
  EXPECT_EQ(entries(in()).size(), 1002u);
  const auto steps = host.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "setStatus \"  1000個目を抽出\""), steps.end());
  // Third from the end, because the message and the enabling of the button follow the closing
  // count.
  EXPECT_EQ(steps[steps.size() - 3], "setStatus \" 1001個の作成を終了\"");
}

// A picture long enough to be copied while the scan still looks for its end
// comes out whole with both rules, with the scan in step and reading ahead,
// and the host sees the same calls every time.
TEST_F(ExtractionRunTest, APictureCopiedBeforeItsEndIsFoundComesOutWhole) {
  fixtures::PictureSpec recipe;
  // 12 MiB of picture data, 12 * 1048576 = 12582912 bytes; shrinking it could let the scan reach
  // the end before any copying starts, and the test would no longer cover that path.
  recipe.entropyBytes = 12u << 20;
  recipe.seed = 9;
  const std::string picture = fixtures::makePicture(recipe);
  const std::string filler = fixtures::randomBytes(5000, 3, true);
  pickSource(filler + picture + filler);
  const fs::path out = dir / "out";
  struct Rule {
    const char* label;
    ScanRule scan;
  };
  // An empty ScanRule makes the run use its built-in rule; the second entry wraps AnyJpegScanner
  // to fit the same signature.
  const Rule rules[] = {
      {"window rule", {}},
      {"segment walk", [](const std::string& path, std::int64_t length,
                          ScanHost& host) { AnyJpegScanner().scan(path, length, host); }},
  };
  for (const Rule& rule : rules) {
    // Holds the host's lines from the in-step pass. The loop must therefore take false before
    // true, or the read-ahead pass would be compared with an empty list.
    std::vector<std::string> inStep;
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::string(rule.label) + (readAhead ? ", reading ahead" : ", in step"));
      // A picture left by an earlier pass would satisfy the check below even if this pass wrote
      // nothing, so the folder is made afresh.
      fs::remove_all(out);
      fs::create_directory(out);
      state.tPath = folderText(out);
      state.aDir.clear();
      // A new host per pass, so that its lines are those of a single run and can be compared
      // whole.
      RecordingRunHost runHost(state);
      runHost.pick(folderText(in()), "photos.lzh");
      RunOptions options;
      options.scanRule = rule.scan;
      options.readAhead = readAhead;
      ExtractionRun extraction(state, patterns, options);
      extraction.run(runHost);
      EXPECT_EQ(extraction.outcome(), ExtractionRun::Outcome::Finished);
      EXPECT_TRUE(fileHolds(out / "photos_001.jpg", picture));
      EXPECT_EQ(entries(out), std::vector<std::string>{"photos_001.jpg"});
      if (readAhead) {
        EXPECT_EQ(runHost.lines(), inStep);
      } else {
        inStep = runHost.lines();
      }
    }
  }
}

TEST_F(ExtractionRunTest, LongerExistingPictureIsReplacedWholly) {
  const auto source = makeSource(1);
  pickSource(source.bytes);
  // The old file is filled with 50000 bytes. Overwriting it in place without truncating would
  // leave a tail of x behind the picture, which the comparison of the whole file would catch.
  writeFile(in() / "photos_001.jpg", std::string(50000, 'x'));

  run();

  EXPECT_TRUE(fileHolds(in() / "photos_001.jpg", source.pictures[0]));
  EXPECT_EQ(entries(in()), (std::vector<std::string>{"photos.lzh", "photos_001.jpg"}));
}

TEST_F(ExtractionRunTest, ObserverHearsTheStartEachPictureOnceItIsWrittenAndTheSummary) {
  const auto source = makeSource(2);
  pickSource(source.bytes);
  RecordingObserver observer;

  run(RunOptions{.observer = &observer});

  const std::string base = folderText(in()) + "photos_";
  // A picture's line holds its padded number, its plain number, offset, length and path. The mark
  // "(on disk)" shows that the file was already there when the observer was called.
  EXPECT_EQ(observer.lines,
            (std::vector<std::string>{
                "started " + folderText(in()) + "photos.lzh -> " + folderText(in()),
                "001 1 " + std::to_string(source.offsets[0]) + " " +
                    std::to_string(source.pictures[0].size()) + " " + base + "001.jpg (on disk)",
                "002 2 " + std::to_string(source.offsets[1]) + " " +
                    std::to_string(source.pictures[1].size()) + " " + base + "002.jpg (on disk)",
                "finished Finished 2 \"" + folderText(in()) + "\"",
            }));
  // The observer changes nothing the host sees.
  EXPECT_EQ(host.steps(),
            summarySteps(folderText(in()) + "photos.lzh",
                         static_cast<std::int64_t>(source.bytes.size()), 2, folderText(in())));
}

// Incomplete pictures reach the observer through the rule's host, in file
// order with the pictures.
TEST_F(ExtractionRunTest, ObserverHearsIncompletePictures) {
  const std::string bytes = fixtures::randomBytes(1000, 4);
  pickSource(bytes);
  RunOptions options;
  // The source is random bytes; the rule makes up its findings. The calls go 3, 10, 40, and the
  // observer must hear them in that order, not the pictures apart from the incomplete ones.
  options.scanRule = [](const std::string&, std::int64_t, ScanHost& host) {
    host.incompleteFound(3);
    host.imageFound(1, 10, 20);
    host.incompleteFound(40);
  };
  RecordingObserver observer;
  options.observer = &observer;

  run(std::move(options));

  EXPECT_EQ(observer.lines, (std::vector<std::string>{
                                "started " + folderText(in()) + "photos.lzh -> " + folderText(in()),
                                "incomplete 3",
                                "001 1 10 20 " + folderText(in()) + "photos_001.jpg (on disk)",
                                "incomplete 40",
                                "finished Finished 1 \"" + folderText(in()) + "\"",
                            }));
}

// The rule's notes and the source's own incomplete pictures reach the
// summary as records, in the order they arose, whether the rule runs on the
// read-ahead thread or not; the observer composes the closing message from
// them before the clean-up.
TEST_F(ExtractionRunTest, NotesReachTheSummaryInOrderAndTheObserverWordsTheClosingMessage) {
  // Copies the notes at both points where the summary is handed over. What finalMessage() returns
  // becomes the text of the host's closing message, while runFinished() still passes on to the
  // base class so its record stays complete.
  struct NoteObserver final : RecordingObserver {
    std::string finalMessage(const RunSummary& s) override {
      heardNotes = s.notes;
      return "notes " + std::to_string(s.notes.size()) + " into " + s.destination;
    }
    void runFinished(const RunSummary& s) override {
      finishedNotes = s.notes;
      RecordingObserver::runFinished(s);
    }
    Notes heardNotes;
    Notes finishedNotes;
  };
  // The Incomplete entries come from incompleteFound(), which gives a position and no name; the
  // other two are passed through noteFound() unchanged. The picture reported between them leaves
  // no note, so there are four.
  const Notes expected = {{Note::Kind::Incomplete, "", 3},
                          {Note::Kind::Broken, "a.zip/b.jpg", 0},
                          {Note::Kind::Incomplete, "", 40},
                          {Note::Kind::Stopped, "a.zip", -1, 1, "Damaged"}};
  for (const bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    writeFile(in() / "photos.lzh", fixtures::randomBytes(1000, 4));
    RecordingRunHost runHost(state);
    runHost.pick(folderText(in()), "photos.lzh");
    RunOptions options;
    options.readAhead = readAhead;
    options.scanRule = [](const std::string&, std::int64_t, ScanHost& scan) {
      scan.incompleteFound(3);
      // Interleaved with the other kinds of call on purpose: notes kept in separate lists per kind
      // would lose this order.
      scan.noteFound({Note::Kind::Broken, "a.zip/b.jpg", 0});
      scan.imageFound(1, 10, 20);
      scan.incompleteFound(40);
      scan.noteFound({Note::Kind::Stopped, "a.zip", -1, 1, "Damaged"});
    };
    NoteObserver observer;
    options.observer = &observer;
    ExtractionRun(state, patterns, std::move(options)).run(runHost);
    EXPECT_EQ(observer.heardNotes, expected);
    EXPECT_EQ(observer.finishedNotes, expected);
    const std::vector<std::string> lines = runHost.lines();
    const auto closing = std::find(lines.begin(), lines.end(),
                                   "message \"notes 4 into " + folderText(in()) + "\"");
    ASSERT_NE(closing, lines.end());
    // The message is shown while the button is still disabled; enabling it is the next call.
    EXPECT_EQ(*(closing + 1), "setLoadEnabled true");
  }
}

TEST_F(ExtractionRunTest, ListOnlyWritesNothingAndCreatesNoFolder) {
  const auto source = makeSource(2);
  pickSource(source.bytes);
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");
  state.aDir = "1";
  RecordingObserver observer;

  // The paths are worked out as for a real run, subfolder included, but nothing is created and the
  // pictures' lines lack the "(on disk)" mark.
  run(RunOptions{.listOnly = true, .observer = &observer});

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished);
  const std::string base = folderText(dir / "out") + "photos" + kSep + "photos_";
  // The start, two pictures and the finish. It asserts, because the lines are indexed below.
  ASSERT_EQ(observer.lines.size(), 4u);
  EXPECT_EQ(observer.lines[2], "002 2 " + std::to_string(source.offsets[1]) + " " +
                                   std::to_string(source.pictures[1].size()) + " " + base +
                                   "002.jpg");
  EXPECT_EQ(observer.lines[3],
            "finished Finished 2 \"" + folderText(dir / "out" / "photos") + "\"");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(entries(in()), std::vector<std::string>{"photos.lzh"});
}

// A listing fails where the run would, with the same failure, and leaves
// everything as it was.
struct ListingCheckCase {
  const char* label;
  const char* tPath;  // under the temporary folder
  bool subfolder;
  const char* file;  // a file made under the temporary folder first; may be empty
};

void PrintTo(const ListingCheckCase& c, std::ostream* os) { *os << c.label; }

class ListingChecks : public ExtractionRunTest,
                      public ::testing::WithParamInterface<ListingCheckCase> {};

TEST_P(ListingChecks, FailAsTheRunWould) {
  const ListingCheckCase& c = GetParam();
  pickSource(makeSource(1).bytes);
  if (*c.file) writeFile(dir / c.file, "x");
  const std::vector<std::string> before = testing::tree(dir.path());
  // Taken after the source is picked. A run may change the state, so both runs begin from this
  // copy and differ in listOnly alone.
  const ChoiceState chosen = state;
  auto summaryOf = [&](bool listOnly) {
    state = chosen;
    state.tPath = folderText(dir / c.tPath);
    state.aDir = c.subfolder ? "1" : "";
    RecordingObserver observer;
    run(RunOptions{.listOnly = listOnly, .failuresToHost = false, .observer = &observer});
    EXPECT_EQ(outcome, ExtractionRun::Outcome::Failed);
    // The last line is the summary, which carries the outcome and, after " failed ", the reason.
    return observer.lines.back();
  };

  // The listing goes first, and the tree is compared before the real run, so a change can be
  // traced to the one that made it.
  const std::string listed = summaryOf(true);
  EXPECT_EQ(testing::tree(dir.path()), before);
  const std::string ran = summaryOf(false);

  EXPECT_EQ(listed, ran);
  // Lower case on purpose: the outcome is printed as "Failed", so this finds the reason and not
  // just the outcome. Two summaries without a reason would otherwise count as equal.
  EXPECT_NE(ran.find(" failed "), std::string::npos) << ran;
  EXPECT_EQ(testing::tree(dir.path()), before);
}

// In the last case the source is photos.lzh, so its subfolder would be in/photos, the very path
// where a plain file stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingChecks,
    ::testing::Values(ListingCheckCase{"NoDestination", "nowhere", false, ""},
                      ListingCheckCase{"NoDestinationForTheSubfolder", "nowhere", true, ""},
                      ListingCheckCase{"DestinationIsAFile", "out", false, "out"},
                      ListingCheckCase{"SubfolderIntoAFile", "out", true, "out"},
                      ListingCheckCase{"AFileWhereTheSubfolderGoes", "in", true, "in/photos"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExtractionRunTest, FailuresCanGoToTheObserverAlone) {
  // Picked but never written. The start is still announced, since the source path and destination
  // follow from the name before the file is opened.
  host.pick(folderText(in()), "gone.lzh");
  RecordingObserver observer;

  run(RunOptions{.failuresToHost = false, .observer = &observer});

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Failed);
  EXPECT_EQ(observer.lines,
            (std::vector<std::string>{
                "started " + folderText(in()) + "gone.lzh -> " + folderText(in()),
                "finished Failed 0 \"" + folderText(in()) + "\" failed " + folderText(in()) +
                    "gone.lzh を読めません。ファイルまたはフォルダが見つかりません。"}));
  EXPECT_EQ(host.lines().back(), "setLoadEnabled true");
  // rfind with position 0 matches only at the beginning of the line, so this means that no line
  // starts with "message".
  for (const auto& line : host.lines()) EXPECT_EQ(line.rfind("message", 0), std::string::npos);
}

// Every way a run ends gives one summary; a run that stops before it knows
// its source and destination has no start.
struct EndingCase {
  const char* label;
  const char* name;   // the source picked; empty: the chooser was cancelled
  bool subfolder;     // aDir "1"
  bool blockSecond;   // a folder stands where the second picture goes
  std::string heard;  // what the observer hears; "@" stands for the source's folder
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.label; }

class RunEndings : public ExtractionRunTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RunEndings, EndWithOneSummary) {
  const EndingCase& c = GetParam();
  if (*c.name) pickSource(makeSource(2).bytes, c.name);
  if (c.subfolder) state.aDir = "1";
  if (c.blockSecond) fs::create_directory(in() / "photos_002.jpg");
  RecordingObserver observer;

  run(RunOptions{.failuresToHost = false, .observer = &observer});

  std::string heard;
  for (const auto& line : observer.lines) {
    // Lines of written pictures are left out because their offsets and sizes depend on the
    // generated source; the table can then hold fixed text.
    if (line.find(" (on disk)") == std::string::npos) heard += line + "\n";
  }
  std::string expected = c.heard;
  // The temporary folder is known only once the fixture exists, long after the table was built, so
  // the "@" marks are filled in here.
  for (std::size_t at; (at = expected.find('@')) != std::string::npos;) {
    expected.replace(at, 1, folderText(in()));
  }
  EXPECT_EQ(heard, expected);
}

// "abc" is shorter than the four characters to be cut. ".bin" has exactly four and leaves an empty
// name, which cannot name a subfolder. The name field is a C string, so the program's name must be
// null-terminated for data() to serve.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndings,
    ::testing::Values(
        EndingCase{"Cancelled", "", false, false, "finished Cancelled 0 \"\"\n"},
        EndingCase{"Refused", kWindowProgramName.data(), false, false,
                   "finished Refused 0 \"\" failed @" + std::string(kWindowProgramName) +
                       ": おい、おい、そんなことするなよ！\n"},
        EndingCase{"NameTooShort", "abc", false, false,
                   "finished Failed 0 \"\" failed @abc から出力先の名前を作れません。"
                   "ファイル名が4文字より短いです。\n"},
        EndingCase{"NoSubfolderName", ".bin", true, false,
                   "finished Failed 0 \"\" failed @.bin から出力先の名前を作れません。"
                   "サブフォルダの名前が「」になります。\n"},
        // The first picture is written; the summary counts it alone.
        EndingCase{"SecondPictureCannotBeWritten", "photos.lzh", false, true,
                   "started @photos.lzh -> @\n"
                   "finished Failed 1 \"@\" failed @photos_002.jpg に書き込めません。"
                   "ファイルではなくフォルダです。\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// The scanning rule is pluggable: whatever ranges a rule reports are written.
TEST_F(ExtractionRunTest, AnotherScanningRuleFeedsTheSameRun) {
  const std::string bytes = fixtures::randomBytes(1000, 4);
  pickSource(bytes);
  RunOptions options;
  options.scanRule = [](const std::string&, std::int64_t length, ScanHost& host) {
    // Offset and length, so the first picture is bytes 10 to 29. The second is the last five of
    // 1000, starting at 995, and checks a range that ends exactly with the source.
    host.imageFound(1, 10, 20);
    host.imageFound(2, length - 5, 5);
  };

  run(std::move(options));

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Finished);
  EXPECT_TRUE(fileHolds(in() / "photos_001.jpg", bytes.substr(10, 20)));
  EXPECT_TRUE(fileHolds(in() / "photos_002.jpg", bytes.substr(995)));
}

TEST_F(ExtractionRunTest, AScanningRulesReadFailureIsReported) {
  pickSource("abc");
  RunOptions options;
  options.scanRule = [](const std::string& path, std::int64_t, ScanHost&) {
    // Stands in for a disk error in the middle of a scan. The run must catch it and turn it into a
    // failure that names the source.
    throw std::system_error(EIO, std::generic_category(), path);
  };

  run(std::move(options));

  EXPECT_EQ(outcome, ExtractionRun::Outcome::Failed);
  // The failure message is the last call of all, unlike the message of a finished run, which comes
  // before the button is enabled.
  EXPECT_EQ(host.lines().back(),
            "message \"" + folderText(in()) +
                "photos.lzh を読めません。\nディスクの読み書き中にエラーが発生しました。\"");
}

}  // namespace
}  // namespace mabrel
