// A full disk, for real: the destination is a tiny tmpfs mounted for the test.
// The picture that does not fit leaves no trace and does not harm an older
// file of its name; the pictures before it stay; the run beeps and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/extraction_run.h"
#include "extract/picture_writer.h"
#include "testing/recording_run_host.h"
#include "testing/run_source.h"
#include "testing/tiny_disk.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;

// Runs a whole extraction, then a lone PictureWriter, against a 64 KiB disk, once for each of two
// CopyMethod values. The source file lies in the ordinary temporary directory and only the output
// goes to the disk mounted inside it, so running out of room can strike the write side alone. Each
// test then judges by what is left on the disk and, for the run, by the calls its host recorded.
class DiskFullTest : public ::testing::TestWithParam<CopyMethod> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running against an ordinary directory, where
    // nothing would fill up.
    if (!tiny.mounted()) GTEST_SKIP() << tiny.reason();
  }

  fs::path disk() const { return dir / "disk"; }

  // Must stay declared before `tiny`: its initialiser uses this path, and members are destroyed in
  // reverse, so the disk goes before the directory that holds it.
  fixtures::TempDir dir;
  // 16 pages: room for the first picture and the older file, not the second.
  testing::TinyDisk tiny{dir / "disk", "64k"};
};

std::string picture(std::size_t entropy, std::uint32_t seed) {
  fixtures::PictureSpec recipe;
  recipe.entropyBytes = entropy;
  recipe.seed = seed;
  return fixtures::makePicture(recipe);
}

TEST_P(DiskFullTest, RunKeepsWholePicturesAndReportsTheFullDisk) {
  const std::string first = picture(8000, 1);
  // About 200000 bytes against a disk of 65536: it cannot fit, whatever the other files take.
  const std::string big = picture(200000, 2);
  const std::string last = picture(8000, 3);
  const std::string filler = fixtures::randomBytes(100, 9, true);
  writeFile(dir / "photos.lzh", filler + first + filler + big + filler + last + filler);
  // Holds the name the second picture would get, so a run that replaced the file before its copy
  // was complete would be caught.
  writeFile(disk() / "photos_002.jpg", "the older picture");

  ChoiceState state;
  state.tPath = testing::folderText(disk());
  testing::RecordingRunHost host(state);
  host.pick(testing::folderText(dir.path()), "photos.lzh");
  const JpegPatterns patterns = buildPatterns();
  ExtractionRun extraction(state, patterns, RunOptions{.copyMethod = GetParam()});
  extraction.run(host);

  EXPECT_EQ(extraction.outcome(), ExtractionRun::Outcome::DiskFull);
  EXPECT_TRUE(fileHolds(disk() / "photos_001.jpg", first));
  EXPECT_TRUE(fileHolds(disk() / "photos_002.jpg", "the older picture"));
  // Also rules out a leftover partial file and a photos_003.jpg: the run ends at the full disk,
  // although the last picture is as small as the first.
  EXPECT_EQ(entries(disk()), (std::vector<std::string>{"photos_001.jpg", "photos_002.jpg"}));

  const auto& lines = host.lines();
  // Without three lines, end() - 3 below would point before the start.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"setLoadEnabled true", "beep",
                                      "message \"ﾃﾞｨｽｸの空き容量が不足しています。\""}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "beep"), 1) << "no summary after a full disk";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "setStatus \"  003個目を抽出\""), 0);
}

TEST_P(DiskFullTest, WriterFailsOnTheWriteSideAndCleansUp) {
  const std::string big = picture(300000, 4);
  writeFile(dir / "source", big);
  PictureWriter writer(GetParam());
  const std::string target = fromPath(disk() / "big.jpg");
  try {
    writer.write(fromPath(dir / "source"), 0, static_cast<std::int64_t>(big.size()), target);
    FAIL() << "the picture fitted on a 64 KiB disk";
  } catch (const CopyFailure& failure) {
    // The side tells a full destination from an unreadable source.
    EXPECT_EQ(failure.side(), CopyFailure::Side::Write);
    EXPECT_EQ(failure.code(), std::errc::no_space_on_device);
  }
  EXPECT_TRUE(fs::is_empty(disk()));
}

INSTANTIATE_TEST_SUITE_P(Methods, DiskFullTest,
                         ::testing::Values(CopyMethod::Auto, CopyMethod::Blocks),
                         [](const auto& info) {
                           return info.param == CopyMethod::Auto ? "Auto" : "Blocks";
                         });

}  // namespace
}  // namespace mabrel
