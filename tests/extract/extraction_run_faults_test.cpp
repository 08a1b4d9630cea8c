// Faults from outside the run: a full disk at each step that writes, with
// either copy method, on a tiny tmpfs (for real, as root) and on the faulty
// file system's disk of the same size (as any user), a source deleted or cut short between chunks,
// the destination removed under a run, a read-only disk, a sparse source beyond 4 GiB, and names at
// the file system's limits. Whatever happens, every file the run leaves is a whole picture, byte
// for byte, and nothing appears outside the destination.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "extract/extraction_run.h"
#include "extract/picture_writer.h"
#include "platform/path_text.h"
#include "testing/faulty_file_system.h"
#include "testing/jpeg_fixtures.h"
#include "testing/recording_observer.h"
#include "testing/recording_run_host.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/test_disk.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::fileHolds;
using testing::folderText;
using testing::RecordingRunHost;
using testing::DiskKind;
using testing::tree;
using Outcome = ExtractionRun::Outcome;

const std::string kSep(1, kSeparator);
const std::string kDiskFullMessage = "message \"ﾃﾞｨｽｸの空き容量が不足しています。\"";

// A source with pictures at chosen offsets and clean filler elsewhere.
struct Layout {
  std::string bytes;
  std::vector<std::int64_t> offsets;
  std::vector<std::string> pictures;
};

Layout layOut(const std::vector<std::pair<std::int64_t, std::string>>& placed, std::int64_t total) {
  Layout layout;
  layout.bytes = fixtures::randomBytes(static_cast<std::size_t>(total), 5, true);
  for (const auto& [offset, bytes] : placed) {
    layout.bytes.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    layout.offsets.push_back(offset);
    layout.pictures.push_back(bytes);
  }
  return layout;
}

class RunFaults : public ::testing::Test {
 protected:
  RunFaults() : host(state) { fs::create_directory(in()); }

  fs::path in() const { return dir / "in"; }

  void pickSource(const std::string& bytes, const std::string& name = "photos.lzh") {
    writeFile(in() / toPath(name), bytes);
    host.pick(folderText(in()), name);
  }

  Outcome run(RunOptions options = {}) {
    ExtractionRun extraction(state, patterns, std::move(options));
    extraction.run(host);
    return extraction.outcome();
  }

  // The run's last lines: the clean-up and what it told the user.
  std::vector<std::string> lastLines(std::size_t count) const {
    const auto& lines = host.lines();
    if (lines.size() < count) return lines;
    return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(count), lines.end());
  }

  fixtures::TempDir dir;
  ChoiceState state;
  JpegPatterns patterns = buildPatterns();
  RecordingRunHost host;
};

// --- A full disk at each step that writes -----------------------------------

struct DiskFullCase {
  const char* label;
  const char* size;                       // of the tmpfs
  const char* inodes;                     // tmpfs option limiting files and folders, or ""
  bool subfolder;                         // aDir "1"
  std::vector<std::size_t> pictureSizes;  // entropy bytes of each picture in the source
  Outcome outcome;
  // What is left on the disk: relative path and the picture (0-based) it holds.
  std::vector<std::pair<const char*, std::size_t>> left;
  // The run's last lines after "setLoadEnabled true"; "@" stands for the disk.
  std::vector<std::string> told;
  // Files on the disk before the run, which it must leave as they are.
  std::vector<std::pair<const char*, std::string>> older = {};
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.label; }

const DiskFullCase kDiskFullCases[] = {
    {"FirstPicture",
     "64k",
     "",
     false,
     {200000, 4000},
     Outcome::DiskFull,
     {},
     {"beep", kDiskFullMessage}},
    // The subfolder is made and keeps the picture that fitted; the small one
    // after the picture that did not is not tried.
    {"MiddlePictureInSubfolder",
     "64k",
     "",
     true,
     {8000, 200000, 4000},
     Outcome::DiskFull,
     {{"photos/photos_001.jpg", 0}},
     {"beep", kDiskFullMessage}},
    // The picture that does not fit leaves no trace and does not harm an
    // older file of its name.
    {"MiddlePictureBesideAnOlderFile",
     "64k",
     "",
     false,
     {8000, 200000, 8000},
     Outcome::DiskFull,
     {{"photos_001.jpg", 0}},
     {"beep", kDiskFullMessage},
     {{"photos_002.jpg", "the older picture"}}},
    // No room for the folder's entry: a full disk like any other.
    {"SubfolderCreation",
     "64k",
     "nr_inodes=1",
     true,
     {4000},
     Outcome::DiskFull,
     {},
     {"beep", kDiskFullMessage}},
    // Space left, but no entry for the second picture's file.
    {"NoEntryForTheSecondPicture",
     "64k",
     "nr_inodes=2",
     false,
     {4000, 4000},
     Outcome::DiskFull,
     {{"photos_001.jpg", 0}},
     {"beep", kDiskFullMessage}},
};

// Each case with both of the picture writer's copy methods, on both disks.
class RunDiskFull
    : public RunFaults,
      public ::testing::WithParamInterface<std::tuple<DiskFullCase, CopyMethod, DiskKind>> {};

TEST_P(RunDiskFull, KeepsWholePicturesAndSaysSo) {
  const auto& [c, method, kind] = GetParam();
  testing::TestDisk disk(kind, dir / "disk", c.size, c.inodes);
  if (!disk.ready()) GTEST_SKIP() << disk.reason();
  for (const auto& [path, bytes] : c.older) writeFile(dir / "disk" / path, bytes);

  std::vector<std::pair<std::int64_t, std::string>> placed;
  std::int64_t at = 100;
  for (std::size_t i = 0; i < c.pictureSizes.size(); ++i) {
    placed.emplace_back(at, fixtures::picture(static_cast<std::uint32_t>(i + 1),
                                              fixtures::Frame::Baseline, c.pictureSizes[i]));
    at += static_cast<std::int64_t>(placed.back().second.size()) + 100;
  }
  const Layout source = layOut(placed, at);
  pickSource(source.bytes);
  state.tPath = folderText(dir / "disk");
  state.aDir = c.subfolder ? "1" : "";

  EXPECT_EQ(run(RunOptions{.copyMethod = method}), c.outcome);

  std::vector<std::string> expectedTree;
  for (const auto& [path, index] : c.left) {
    EXPECT_TRUE(fileHolds(dir / "disk" / path, source.pictures[index])) << path;
    expectedTree.push_back(fromPath(toPath(path).make_preferred()) + " " +
                           std::to_string(source.pictures[index].size()));
    if (c.subfolder) expectedTree.push_back("photos" + kSep);
  }
  for (const auto& [path, bytes] : c.older) {
    EXPECT_TRUE(fileHolds(dir / "disk" / path, bytes)) << path;
    expectedTree.push_back(std::string(path) + " " + std::to_string(bytes.size()));
  }
  std::sort(expectedTree.begin(), expectedTree.end());
  EXPECT_EQ(tree(dir / "disk"), expectedTree);

  std::vector<std::string> told = {"setLoadEnabled true"};
  for (const std::string& line : c.told)
    told.push_back(testing::expand(line, {{'@', state.tPath}}));
  EXPECT_EQ(lastLines(told.size()), told);
  const auto& lines = host.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("個の作成を終了") != l.npos; }),
            0)
      << "no summary after a failure";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "beep"), 1);
  // Nothing after the picture that did not fit is tried.
  for (std::size_t n = c.left.size() + 2; n <= c.pictureSizes.size(); ++n) {
    const std::string status = "setStatus \"  00" + std::to_string(n) + "個目を抽出\"";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), status), 0) << status;
  }
}

std::string diskFullName(const ::testing::TestParamInfo<RunDiskFull::ParamType>& info) {
  const auto& [c, method, kind] = info.param;
  return std::string(c.label) + (method == CopyMethod::Auto ? "_Auto" : "_Blocks") + "_" +
         testing::diskName(kind);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RunDiskFull,
    ::testing::Combine(::testing::ValuesIn(kDiskFullCases),
                       ::testing::Values(CopyMethod::Auto, CopyMethod::Blocks),
                       ::testing::Values(DiskKind::Tmpfs, DiskKind::Fake)),
    diskFullName);

// --- The source changed between chunks --------------------------------------

// Five pictures in chunk 0, three in chunk 1 and three in chunk 2. Chunk 1's
// pictures start well past anything the scanner may have read ahead by the
// end of chunk 0, so what it finds there comes from the file as changed.
Layout threeChunkSource() {
  std::vector<std::pair<std::int64_t, std::string>> placed;
  std::uint32_t seed = 1;
  for (const std::int64_t at :
       {1000, 31000, 61000, 91000, 121000, 340000, 360000, 380000, 420000, 440000, 460000}) {
    placed.emplace_back(at, fixtures::picture(seed++, fixtures::Frame::Baseline, 9000));
  }
  return layOut(placed, 500000);
}

struct SourceChangeCase {
  const char* label;
  // Applied to the source at the end of chunk 0.
  std::function<void(const fs::path&)> change;
  Outcome outcome;
  std::size_t written;  // pictures 1 to `written` end up on disk, whole
  // The run's message; "@" stands for the source's path, "#" for the
  // destination.
  std::string lastMessage;
};

void PrintTo(const SourceChangeCase& c, std::ostream* os) { *os << c.label; }

// When the scan reads ahead of the copies, it may already have found the
// later pictures in the bytes as they were; copying one of them then meets
// the shorter file, which the run reports as it does any picture cut short.
const std::string kShrunkMessage =
    "message \"@ を読めません。\n読み込みの途中でファイルが短くなりました。\"";

const SourceChangeCase kSourceChanges[] = {
    {"Deleted", [](const fs::path& p) { fs::remove(p); }, Outcome::Failed, 5,
     "message \"@ を読めません。\nファイルまたはフォルダが見つかりません。\""},
    // Bytes past the end read as zeros: the pictures still there are written,
    // the run ends as usual.
    {"TruncatedToNothing", [](const fs::path& p) { fs::resize_file(p, 0); }, Outcome::Finished, 5,
     "message \"作成先は、# です。\""},
    {"TruncatedBetweenPictures", [](const fs::path& p) { fs::resize_file(p, 435000); },
     Outcome::Finished, 9, "message \"作成先は、# です。\""},
    // Picture 10 lost its end: it is not a picture any more, and no part of
    // it is written.
    {"TruncatedThroughAPicture", [](const fs::path& p) { fs::resize_file(p, 445000); },
     Outcome::Finished, 9, "message \"作成先は、# です。\""},
#ifndef _WIN32
    // The next chunk's open neither waits for a writer nor reads the pipe.
    {"ReplacedByANamedPipe",
     [](const fs::path& p) {
       fs::remove(p);
       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
     },
     Outcome::Failed, 5, "message \"@ を読めません。\n無効な引数です。\""},
#endif
};

// Each change with the scan in step with the copies, where the change lands
// at a known point, and with the scan reading ahead on its own thread, where
// either the case's own result or the shrunk-source failure is right: the
// pictures on disk are the same whole ones in both.
class RunSourceChange : public RunFaults,
                        public ::testing::WithParamInterface<std::tuple<SourceChangeCase, bool>> {};

TEST_P(RunSourceChange, BetweenChunks) {
  const SourceChangeCase& c = std::get<0>(GetParam());
  const bool readAhead = std::get<1>(GetParam());
  const Layout source = threeChunkSource();
  pickSource(source.bytes);
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");

  // The scan pumps events after each picture and after each chunk, so with
  // five pictures in chunk 0 the sixth pump ends that chunk.
  int pumps = 0;
  std::string statusAtChange;
  std::string lastStatus;
  host.onCall([&](const std::string& line) {
    if (line.rfind("setStatus", 0) == 0) lastStatus = line;
    if (line == "pumpEvents" && ++pumps == 6) {
      statusAtChange = lastStatus;
      c.change(in() / "photos.lzh");
    }
  });

  RunOptions options;
  options.readAhead = readAhead;
  const Outcome outcome = run(options);
  EXPECT_EQ(statusAtChange, "setStatus \"  005個目を抽出\"");

  std::vector<std::string> expectedTree;
  for (std::size_t i = 0; i < c.written; ++i) {
    const std::string name =
        "photos_" + std::string(i + 1 < 10 ? "00" : "0") + std::to_string(i + 1) + ".jpg";
    EXPECT_TRUE(fileHolds(dir / "out" / name, source.pictures[i])) << name;
    expectedTree.push_back(name + " " + std::to_string(source.pictures[i].size()));
  }
  std::sort(expectedTree.begin(), expectedTree.end());
  EXPECT_EQ(tree(dir / "out"), expectedTree);

  const bool shrunkAhead = readAhead && outcome == Outcome::Failed && c.outcome != outcome;
  if (!shrunkAhead) {
    EXPECT_EQ(outcome, c.outcome);
  }
  const std::string message =
      testing::expand(shrunkAhead ? kShrunkMessage : c.lastMessage,
                      {{'@', folderText(in()) + "photos.lzh"}, {'#', state.tPath}});
  if (outcome == Outcome::Finished) {
    const auto steps = host.steps();
    EXPECT_EQ(
        std::vector<std::string>(steps.end() - 3, steps.end()),
        (std::vector<std::string>{"setStatus \" " + std::to_string(c.written) + "個の作成を終了\"",
                                  message, "setLoadEnabled true"}));
  } else {
    EXPECT_EQ(lastLines(2), (std::vector<std::string>{"setLoadEnabled true", message}));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RunSourceChange,
                         ::testing::Combine(::testing::ValuesIn(kSourceChanges), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_ReadAhead" : "_InStep");
                         });

// --- The source swapped for something else ----------------------------------

// The source is opened by name after the choice and again for every picture's
// copy; what is opened must be the regular file first measured each time,
// whatever the name holds now. A named pipe must not stop the run waiting in
// the open; another file (a link to the user's private file, or a file
// renamed over the source) must not put its bytes into a picture.
enum class SwapTo { Pipe, Folder, LinkToAnotherFile, AnotherFile, AnotherFileMovedIn };

struct SwapCase {
  const char* label;
  const char* when;  // the host's call after which the source is swapped
  SwapTo to;
  std::string reason;
  std::size_t written = 0;  // pictures written before the swap
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.label; }

const std::string kChangedReason = "読み込みの途中でファイルが短くなりました。";

const SwapCase kSwaps[] = {
#ifndef _WIN32
    {"PipeAfterTheChoice", "chooseSource", SwapTo::Pipe, "無効な引数です。"},
    {"PipeBeforeTheCopy", "setStatus \"  001個目を抽出\"", SwapTo::Pipe, "無効な引数です。"},
    {"LinkAfterTheFirstPicture", "setStatus \"  002個目を抽出\"", SwapTo::LinkToAnotherFile,
     kChangedReason, 1},
#endif
    {"FolderBeforeTheCopy", "setStatus \"  001個目を抽出\"", SwapTo::Folder,
     "ファイルではなくフォルダです。"},
#ifndef _WIN32
    // Made just after the source was removed, it may get the source's inode
    // (which the run's hold on the source prevents). Wine hands it the file
    // index of the removed source, which Windows itself never does.
    {"AnotherFileAfterTheFirstPicture", "setStatus \"  002個目を抽出\"", SwapTo::AnotherFile,
     kChangedReason, 1},
#endif
    {"AnotherFileMovedInAfterTheFirstPicture", "setStatus \"  002個目を抽出\"",
     SwapTo::AnotherFileMovedIn, kChangedReason, 1},
};

class RunSourceSwapped : public RunFaults, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(RunSourceSwapped, IsAReadFailureAndNothingElseIsWritten) {
  const SwapCase& c = GetParam();
  const auto original = testing::makeSource(3);
  pickSource(original.bytes);
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");
  // The user's private file: the source's layout with other bytes in the
  // pictures, so that a picture copied from it would show.
  std::string secret = original.bytes;
  for (std::size_t i = 0; i < original.pictures.size(); ++i) {
    const auto middle = static_cast<std::size_t>(original.offsets[i]) + original.pictures[i].size() / 2;
    secret.replace(middle, 16, "private-content!");
  }
  writeFile(dir / "secret", secret);
  // Made while the source is there, so that it is sure to be another file.
  writeFile(dir / "copy", secret);
  const fs::path source = in() / "photos.lzh";
  host.onCall([&](const std::string& line) {
    if (line != c.when) return;
    fs::remove(source);
    switch (c.to) {
      case SwapTo::Pipe:
#ifndef _WIN32
        ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
#endif
        break;
      case SwapTo::Folder:
        fs::create_directory(source);
        break;
      case SwapTo::LinkToAnotherFile:
        fs::create_symlink(dir / "secret", source);
        break;
      case SwapTo::AnotherFile:
        fs::copy_file(dir / "secret", source);
        break;
      case SwapTo::AnotherFileMovedIn:
        fs::rename(dir / "copy", source);
        break;
    }
  });

  EXPECT_EQ(run(), Outcome::Failed);
  EXPECT_EQ(lastLines(2),
            (std::vector<std::string>{"setLoadEnabled true", "message \"" + folderText(in()) +
                                                                 "photos.lzh を読めません。\n" +
                                                                 c.reason + "\""}));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.written; ++i) {
    const std::string name = "photos_00" + std::to_string(i + 1) + ".jpg";
    EXPECT_TRUE(fileHolds(dir / "out" / name, original.pictures[i])) << name;
    expected.push_back(name + " " + std::to_string(original.pictures[i].size()));
  }
  EXPECT_EQ(tree(dir / "out"), expected);
}

INSTANTIATE_TEST_SUITE_P(Swaps, RunSourceSwapped, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.label); });

// The source replaced by another file at one of the opens the run makes of
// it (through the faulty file system, so also where links and pipes are not
// at hand): from the second open on, every open must find the first file.
TEST_F(RunFaults, SourceReplacedAtAnyLaterOpenStopsTheRun) {
  const auto original = testing::makeSource(3);
  const auto other = testing::makeSource(3, 900);
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");
  const fs::path source = in() / "photos.lzh";
  for (int replacedAt = 1; replacedAt <= 4; ++replacedAt) {
    SCOPED_TRACE("replaced before open " + std::to_string(replacedAt + 1));
    for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
    pickSource(original.bytes);
    testing::FaultyFileSystem files;
    files.onOpen(fromPath(source), [&](int opensBefore) {
      if (opensBefore != replacedAt) return;
      writeFile(dir / "other", other.bytes);
      fs::rename(dir / "other", source);
    });
    FileSystemOverride use(files);

    EXPECT_EQ(run(RunOptions{.readAhead = false}), Outcome::Failed);

    EXPECT_EQ(host.lines().back(), "message \"" + folderText(in()) + "photos.lzh を読めません。\n" +
                                       kChangedReason + "\"");
    for (const auto& e : fs::directory_iterator(dir / "out")) {
      const std::string name = fromPath(e.path().filename());
      ASSERT_EQ(name.size(), std::string("photos_001.jpg").size()) << name;
      const auto index = static_cast<std::size_t>(name[9] - '1');
      ASSERT_LT(index, original.pictures.size()) << name;
      EXPECT_TRUE(fileHolds(e.path(), original.pictures[index])) << name;
    }
  }
}

// --- The destination removed during a run -----------------------------------

struct RemovedDestinationCase {
  const char* label;
  bool subfolder;
};

void PrintTo(const RemovedDestinationCase& c, std::ostream* os) { *os << c.label; }

class RunDestinationRemoved : public RunFaults,
                              public ::testing::WithParamInterface<RemovedDestinationCase> {};

TEST_P(RunDestinationRemoved, AfterTheFirstPicture) {
  const auto source = testing::makeSource(3);
  pickSource(source.bytes);
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");
  state.aDir = GetParam().subfolder ? "1" : "";
  const fs::path removed = GetParam().subfolder ? dir / "out" / "photos" : dir / "out";
  std::optional<std::vector<std::string>> removedHeld;
  host.onCall([&](const std::string& line) {
    if (line == "setStatus \"  002個目を抽出\"") {
      removedHeld = tree(removed);
      fs::remove_all(removed);
    }
  });
  const std::vector<std::string> before = tree(dir.path());

  EXPECT_EQ(run(), Outcome::Failed);

  ASSERT_TRUE(removedHeld.has_value());
  EXPECT_EQ(*removedHeld,
            std::vector<std::string>{"photos_001.jpg " + std::to_string(source.pictures[0].size())})
      << "the first picture was written before the folder went";
  // The run does not make the folder again, nor write anywhere else.
  std::vector<std::string> expected = before;
  std::erase_if(expected, [&](const std::string& e) {
    return GetParam().subfolder ? false : e.rfind("out", 0) == 0;
  });
  EXPECT_EQ(tree(dir.path()), expected);
  EXPECT_EQ(lastLines(2),
            (std::vector<std::string>{"setLoadEnabled true",
                                      "message \"" + fromPath(removed) + kSep +
                                          "photos_002.jpg に書き込めません。\n"
                                          "ファイルまたはフォルダが見つかりません。\""}));
}

INSTANTIATE_TEST_SUITE_P(Folders, RunDestinationRemoved,
                         ::testing::Values(RemovedDestinationCase{"Destination", false},
                                           RemovedDestinationCase{"Subfolder", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- A read-only disk -------------------------------------------------------

// Mounted read-only, the disk refuses root as well, so this needs no other
// user (the permission case runs as "nobody" in the command-line tests); the
// faulty file system's read-only disk refuses anyone.
class RunReadOnlyDisk : public RunFaults, public ::testing::WithParamInterface<DiskKind> {};

TEST_P(RunReadOnlyDisk, RefusesPicturesAndSubfolders) {
  testing::TestDisk tiny(GetParam(), dir / "ro", "64k", "", true);
  if (!tiny.ready()) GTEST_SKIP() << tiny.reason();
  const auto source = testing::makeSource(2);
  pickSource(source.bytes);
  const std::string disk = folderText(dir / "ro");

  for (const bool subfolder : {false, true}) {
    SCOPED_TRACE(subfolder ? "subfolder" : "destination");
    state.tPath = disk;
    state.aDir = subfolder ? "1" : "";
    EXPECT_EQ(run(), Outcome::Failed);
    EXPECT_EQ(host.lines().back(),
              "message \"" + disk +
                  (subfolder ? "photos を作成できません。" : "photos_001.jpg に書き込めません。") +
                  "\n読み取り専用のディスクです。\"");
    EXPECT_TRUE(fs::is_empty(dir / "ro"));
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, RunReadOnlyDisk,
                         ::testing::Values(DiskKind::Tmpfs, DiskKind::Fake),
                         [](const auto& info) { return testing::diskName(info.param); });

// --- A source beyond 4 GiB --------------------------------------------------

// A sparse file: the holes read as zeros and take no room on disk.
void writeAt(const fs::path& file, std::int64_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write at " << offset;
}

TEST_F(RunFaults, SparseSourceBeyondFourGiB) {
  constexpr std::int64_t k4GiB = std::int64_t{1} << 32;
  // Across the 4 GiB mark, past it at an odd offset, and at a page-aligned
  // offset (which the kernel's copy takes).
  const std::vector<std::pair<std::int64_t, std::string>> placed = {
      {k4GiB - 150, fixtures::picture(1, fixtures::Frame::Baseline, 900)},
      {k4GiB + 12345, fixtures::picture(2, fixtures::Frame::Baseline, 3000)},
      {k4GiB + (1 << 20), fixtures::picture(3, fixtures::Frame::Baseline, 300000)},
  };
  const std::int64_t length = k4GiB + (2 << 20);
  const fs::path file = in() / "disk.img";
  writeFile(file, "");
  std::error_code error;
  fs::resize_file(file, static_cast<std::uintmax_t>(length), error);
  if (error) GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
  for (const auto& [offset, bytes] : placed) writeAt(file, offset, bytes);
  host.pick(folderText(in()), "disk.img");
  fs::create_directory(dir / "out");
  state.tPath = folderText(dir / "out");

  testing::RecordingObserver observer;
  EXPECT_EQ(run(RunOptions{.observer = &observer}), Outcome::Finished);

  std::vector<std::string> expected{"started " + folderText(in()) + "disk.img -> " + state.tPath};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const std::string name = "disk_00" + std::to_string(i + 1) + ".jpg";
    expected.push_back("00" + std::to_string(i + 1) + " " + std::to_string(i + 1) + " " +
                       std::to_string(placed[i].first) + " " +
                       std::to_string(placed[i].second.size()) + " " + state.tPath + name +
                       " (on disk)");
    EXPECT_TRUE(fileHolds(dir / "out" / name, placed[i].second)) << name;
  }
  expected.push_back("finished Finished " + std::to_string(placed.size()) + " \"" + state.tPath +
                     "\"");
  EXPECT_EQ(observer.lines, expected);
  const auto steps = host.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "setProgressRange 0 " + std::to_string(length)),
            steps.end());
  EXPECT_EQ(steps[steps.size() - 5], "showProgress " + std::to_string(length));
}

// --- Names: Japanese, spaces, and the file system's limits ------------------

struct NameCase {
  const char* label;
  std::string source;               // file name, in in/
  std::vector<std::string> folder;  // destination folders under the temporary folder
  bool subfolder;
  // The picture's path relative to the destination; empty when the run must
  // fail with `message` ("@" stands for the destination, "%" for the source's
  // folder).
  std::string written;
  std::string message = "";
  // When set, one more folder pads the picture's whole path to this many bytes.
  std::size_t pathBytes = 0;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// 255 bytes is the longest name most file systems take (NAME_MAX); the whole
// path may not reach 4096 bytes (PATH_MAX) on Linux.
const NameCase kNames[] = {
    {"JapaneseAndSpaces",
     "写真 ｱﾙﾊﾞﾑ 2024.lzh",
     {"出力 先"},
     true,
     "写真 ｱﾙﾊﾞﾑ 2024/写真 ｱﾙﾊﾞﾑ 2024_001.jpg"},
    {"OutputNameOfTheLongestLength",
     std::string(247, 'n') + ".bin",
     {"out"},
     false,
     std::string(247, 'n') + "_001.jpg"},
    {"EightyKanji",
     repeated("写", 80) + ".lzh",
     {"out"},
     true,
     repeated("写", 80) + "/" + repeated("写", 80) + "_001.jpg"},
    {"OutputNameTooLong",
     std::string(251, 'n') + ".bin",
     {"out"},
     false,
     "",
     "message \"@" + std::string(251, 'n') + "_001.jpg に書き込めません。\nパスが長すぎます。\""},
    // Without its last four characters "...bin" is "..": as a subfolder that
    // would be the destination's parent.
    {"SubfolderOfTwoDots",
     "...bin",
     {"out"},
     true,
     "",
     "message \"%...bin から出力先の名前を作れません。\nサブフォルダの名前が「..」になります。\""},
    {"DeepDestination", "photos.lzh",
     std::vector<std::string>(15, std::string(200, 'd') + " " + repeated("深", 15)), false,
     "photos_001.jpg"},
    {"PathOfTheLongestLength", std::string(60, 'p') + ".bin",
     std::vector<std::string>(15, std::string(250, 'd')), false, std::string(60, 'p') + "_001.jpg",
     "", 4095},
};

class RunNames : public RunFaults, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RunNames, SourceAndDestination) {
  const NameCase& c = GetParam();
  const auto source = testing::makeSource(1);
  pickSource(source.bytes, c.source);
  fs::path destination = dir.path();
  for (const std::string& folder : c.folder) destination /= toPath(folder);
  if (c.pathBytes > 0) {
    const std::size_t now = fromPath(destination / toPath(c.written)).size() + 1;
    ASSERT_LT(now, c.pathBytes) << "the temporary folder's path is too long for this case";
    destination /= std::string(c.pathBytes - now, 'z');
    ASSERT_EQ(fromPath(destination / toPath(c.written)).size(), c.pathBytes);
  }
#ifdef _WIN32
  if (fromPath(destination / toPath(c.written)).size() > 1000) {
    GTEST_SKIP() << "a path of thousands of characters: the C runtime's calls need the \\\\?\\ "
                    "form for it on Windows, which the run does not use, and Wine maps it "
                    "beyond Linux's PATH_MAX";
  }
#endif
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) GTEST_SKIP() << "cannot make the destination here: " << error.message();
  state.tPath = folderText(destination);
  state.aDir = c.subfolder ? "1" : "";
  const std::vector<std::string> before = tree(dir.path());

  const Outcome outcome = run();

  std::vector<std::string> expected = before;
  if (!c.written.empty()) {
    EXPECT_EQ(outcome, Outcome::Finished) << host.lines().back();
    const fs::path written = destination / toPath(c.written);
    EXPECT_TRUE(fileHolds(written, source.pictures[0]));
    expected.push_back(fromPath(fs::relative(written, dir.path())) + " " +
                       std::to_string(source.pictures[0].size()));
    if (c.subfolder)
      expected.push_back(fromPath(fs::relative(written.parent_path(), dir.path())) + kSep);
  } else {
    EXPECT_EQ(outcome, Outcome::Failed);
    EXPECT_EQ(host.lines().back(),
              testing::expand(c.message, {{'@', state.tPath}, {'%', folderText(in())}}));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, RunNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace mabrel
