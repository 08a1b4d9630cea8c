// mabrel-extract --archives, --unpack-limit and --verify run in-process on
// archives and pictures made here: what is written, the listing's fifth
// column, the notes after the summary, a full disk, the option's errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "cli/cli_options.h"
#include "cli/extract_command.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/test_disk.h"
#include "verify_fixtures.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::Kind;
using fixtures::makeArchive;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;

// The program prints a destination folder with a separator at its end, so the expected texts put
// this after the folder's path.
const std::string kSep(1, kSeparator);

// googletest builds a new fixture for each test, so files made in dir do not reach the next test.
// Within one test the folder stays: what a first run wrote is still there at the second.
class ArchivesCommandTest : public ::testing::Test {
 protected:
  // Both streams are emptied first, so out and err hold the last run alone and can be compared
  // whole. Assertions on a run must therefore come before the next call.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return runExtractCommand(args, out, err, /*errIsTerminal=*/false);
  }
  std::string at(const std::string& name) const { return fromPath(dir / name); }
  // The listing's lines.
  std::vector<std::string> lines() const {
    // getline drops the newline and gives no empty line after the last one, so the size is the
    // count of printed lines. With no output the vector is empty, and at(0) throws where [0] would
    // be undefined.
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  fixtures::TempDir dir;
  std::ostringstream out;
  std::ostringstream err;
};

// Real pictures, encoded here: deflate shrinks them a little, as it does
// pictures in the wild, so no byte scan sees them in a deflated zip.
const std::vector<std::string> kPictures = [] {
  std::vector<std::string> p;
  // The first number runs 200, 208, 216, 224 and the last 0 to 3, so the four are made from
  // different settings. The tests rely on that to tell by its bytes which picture ended up in
  // which file.
  for (unsigned i = 0; i < 4; ++i) p.push_back(fixtures::encodePicture({200 + 8 * int(i), 150, i}));
  return p;
}();

// A container holding an encrypted member, made by `make`: the encryption's
// header is random, and in about one container of a hundred its bytes spell
// a picture's start (FF D8 FF) by chance, which the source's own scan tells
// as a picture cut short. Such a container is made again.
std::string withoutAStartByChance(const std::function<std::string()>& make) {
  // At most 21 containers are made. The last is returned even if it still holds the three bytes,
  // so a sequence that `make` puts there each time ends the loop instead of hanging it.
  std::string made = make();
  for (int tries = 0; tries < 20 && made.find("\xFF\xD8\xFF") != std::string::npos; ++tries) {
    made = make();
  }
  return made;
}

TEST_F(ArchivesCommandTest, DeflatedMembersComeOutWholeAndTheListingNamesThem) {
  // An archive inside the archive: its picture must be named by the path through both,
  // more.tar.xz/c.jpg.
  const std::string inner = makeArchive(Kind::TarXz, {{"c.jpg", kPictures[2]}});
  writeFile(dir / "album.zip", makeArchive(Kind::ZipDeflated, {{"a.jpg", kPictures[0]},
                                                               {"sub/b.jpg", kPictures[1]},
                                                               {"more.tar.xz", inner}}));
  // Without the option nothing is seen; the listing keeps four columns.
  ASSERT_EQ(run({"-l", "--any-jpeg", at("album.zip")}), kExitSuccess);
  // Finding no picture is still a success, with an empty listing.
  EXPECT_EQ(out.str(), "");

  ASSERT_EQ(run({"-l", "--archives", at("album.zip")}), kExitSuccess);
  // The second column counts from the start of the unpacked member, not of the zip: each picture
  // is its member's first byte onward, hence 0. Numbers run on through the nested archive.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"001\t0\t" + std::to_string(kPictures[0].size()) + "\t" +
                                          at("album_001.jpg") + "\ta.jpg",
                                      "002\t0\t" + std::to_string(kPictures[1].size()) + "\t" +
                                          at("album_002.jpg") + "\tsub/b.jpg",
                                      "003\t0\t" + std::to_string(kPictures[2].size()) + "\t" +
                                          at("album_003.jpg") + "\tmore.tar.xz/c.jpg"}));

  ASSERT_EQ(run({"--archives", "--verify", at("album.zip")}), kExitSuccess);
  // The runs before this one only listed, so the numbers start at 001 here. Two lines and no note
  // between them also show that --verify held nothing back.
  EXPECT_EQ(out.str(), " 3個の作成を終了\n作成先は、" + fromPath(dir.path()) + kSep + " です。\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fileHolds(dir / ("album_00" + std::to_string(i + 1) + ".jpg"), kPictures[i]));
  }
}

TEST_F(ArchivesCommandTest, AnArchiveOfAJapaneseNameIsLookedInside) {
  const fs::path zip = dir / toPath("写真 ｱﾙﾊﾞﾑ.zip");
  writeFile(zip, makeArchive(Kind::ZipDeflated, {{"a.jpg", kPictures[0]}}));
  ASSERT_EQ(run({"--archives", "-s", fromPath(zip)}), kExitSuccess);
  EXPECT_EQ(lines().at(0), " 1個の作成を終了");
  // -s puts the pictures in a folder named after the archive without its extension, and the same
  // name starts the file's name.
  EXPECT_TRUE(fileHolds(dir / toPath("写真 ｱﾙﾊﾞﾑ") / toPath("写真 ｱﾙﾊﾞﾑ_001.jpg"), kPictures[0]));
}

// Member names come from the archive and may hold any byte: the fifth
// column and the notes print them escaped, so a name cannot forge a line.
TEST_F(ArchivesCommandTest, MemberNamesArePrintedEscaped) {
  // The third value, true, asks for an encrypted member. The two letters before the cut picture
  // put its start at offset 2, which the note must show as ":2".
  writeFile(dir / "names.zip", withoutAStartByChance([] {
              const std::string secret =
                  makeArchive(Kind::ZipDeflated, {{"e\nf.jpg", kPictures[2], true}});
              return makeArchive(Kind::ZipDeflated,
                                 {{"a\tb.jpg", kPictures[0]},
                                  {"c\x1b[2J.jpg", "ab" + kPictures[1].substr(0, 3000)},
                                  {"secret.zip", secret}});
            }));
  ASSERT_EQ(run({"-l", "--archives", at("names.zip")}), kExitSuccess);
  // The tab in the name comes out as a backslash and a t, so splitting the line at tabs still
  // gives five columns. The cut and the encrypted picture take no number.
  EXPECT_EQ(out.str(), "001\t0\t" + std::to_string(kPictures[0].size()) + "\t" +
                           at("names_001.jpg") + "\ta\\tb.jpg\n");
  // When listing, the notes go to standard error, each led by the source's path, so the listing
  // stays free of them.
  EXPECT_EQ(err.str(),
            at("names.zip") + ": 1個は書庫の中で不完全なため作成しませんでした: c\\x1b[2J.jpg:2\n" +
                at("names.zip") + ": 暗号化されているため読めませんでした: secret.zip/e\\nf.jpg\n");
}

TEST_F(ArchivesCommandTest, StoredMembersAreWrittenOnceWithTheSourcesOwnOffsets) {
  const std::string zip =
      makeArchive(Kind::ZipStored, {{"a.jpg", kPictures[0]}, {"b.jpg", kPictures[1]}});
  writeFile(dir / "stored.zip", zip);
  ASSERT_EQ(run({"-l", "--archives", at("stored.zip")}), kExitSuccess);
  // Stored members lie unchanged in the zip, so find gives the offset the source's own scan
  // reports. The fifth column is empty, which leaves a tab at the line's end, and neither picture
  // is listed a second time as a member.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "001\t" + std::to_string(zip.find(kPictures[0])) + "\t" +
                    std::to_string(kPictures[0].size()) + "\t" + at("stored_001.jpg") + "\t",
                "002\t" + std::to_string(zip.find(kPictures[1])) + "\t" +
                    std::to_string(kPictures[1].size()) + "\t" + at("stored_002.jpg") + "\t"}));
}

TEST_F(ArchivesCommandTest, WhatCouldNotBeReadInsideIsToldAfterTheSummary) {
  const std::string zip = withoutAStartByChance([] {
    const std::string secret =
        makeArchive(Kind::ZipDeflated, {{"hidden.jpg", kPictures[1], true}});
    return makeArchive(Kind::ZipDeflated, {{"a.jpg", kPictures[0]},
                                           {"cut.jpg", "ab" + kPictures[2].substr(0, 3000)},
                                           {"secret.zip", secret},
                                           {"b.jpg", kPictures[3]},
                                           {"lost.jpg", kPictures[1]}});
  });
  // Cut inside lost.jpg's data: the central directory goes too.
  writeFile(dir / "damaged.zip", zip.substr(0, zip.find("lost.jpg") + 500));

  ASSERT_EQ(run({"--archives", at("damaged.zip")}), kExitSuccess);

  const std::vector<std::string> said = lines();
  // The lines are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(said.size(), 6u) << out.str();
  EXPECT_EQ(said[0], " 2個の作成を終了");
  EXPECT_EQ(said[1], " 1個は書庫の中で不完全なため作成しませんでした: cut.jpg:2");
  EXPECT_EQ(said[2], " 暗号化されているため読めませんでした: secret.zip/hidden.jpg");
  // rfind with position 0 compares the line's start only. The rest, the reason, is left open, and
  // so is the rest of the next line.
  EXPECT_EQ(said[3].rfind(" 書庫の中の lost.jpg を読めませんでした: ", 0), 0u) << said[3];
  EXPECT_EQ(said[4].rfind(" 書庫の読み込みは ", 0), 0u) << said[4];
  EXPECT_EQ(said[5], "作成先は、" + fromPath(dir.path()) + kSep + " です。");
  EXPECT_TRUE(fileHolds(dir / "damaged_001.jpg", kPictures[0]));
  // b.jpg gets 002: the cut and the encrypted member before it use up no number, and reading goes
  // on after them.
  EXPECT_TRUE(fileHolds(dir / "damaged_002.jpg", kPictures[3]));
  EXPECT_EQ(err.str(), "");
}

TEST_F(ArchivesCommandTest, TheUnpackLimitEndsTheLookInsideAndKeepsThePictures) {
  // 64 MiB when unpacked, above the first run's limit of 8 MiB and below the second's of 1 GiB. It
  // stands between the two pictures, so the first run writes a.jpg and stops before it reaches
  // b.jpg.
  const std::string bomb = fixtures::gzipOfRepeats(std::int64_t{64} << 20, 'Z');
  writeFile(dir / "bomb.zip",
            makeArchive(Kind::ZipDeflated,
                        {{"a.jpg", kPictures[0]}, {"big.gz", bomb}, {"b.jpg", kPictures[1]}}));
  ASSERT_EQ(run({"--archives", "--unpack-limit", "8M", at("bomb.zip")}), kExitSuccess);
  EXPECT_EQ(lines().at(0), " 1個の作成を終了");
  EXPECT_EQ(lines().at(1),
            " 展開したデータが上限の 8.0 MiB に達したため、書庫の中を見るのを打ち切りました");
  EXPECT_TRUE(fileHolds(dir / "bomb_001.jpg", kPictures[0]));
  // Raised, the limit lets the reading through.
  ASSERT_EQ(run({"-q", "--archives", "--unpack-limit=1G", at("bomb.zip")}), kExitSuccess);
  EXPECT_TRUE(fileHolds(dir / "bomb_002.jpg", kPictures[1]));
}

TEST_F(ArchivesCommandTest, VerifyHoldsBackWhatDoesNotDecodeAndNumbersOnWithoutGaps) {
  const std::string& a = kPictures[0];
  const std::string spliced = fixtures::splicedPicture(a, 1500, kPictures[3], 2500);
  const std::string cut = fixtures::cutPicture(kPictures[1], 2000);
  const std::string twelve = fixtures::hierarchicalPicture();
  // The order matters: a broken picture comes before the first good one, and a cut one is followed
  // directly by the next with no filler. The walk has to find the start of each picture that
  // follows.
  const std::string source = "xx" + spliced + "yy" + a + cut + twelve + kPictures[2];
  writeFile(dir / "mixed.bin", source);
  // The text of a picture's place in the source; the spliced one, after "xx", is at 2.
  const auto offset = [&](const std::string& p) { return std::to_string(source.find(p)); };

  ASSERT_EQ(run({"--any-jpeg", "--verify", at("mixed.bin")}), kExitSuccess);

  // The folder holds these four names and nothing else, so a picture held back leaves no file
  // behind. The numbers 001 to 003 go to the second, fourth and fifth picture.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"mixed.bin", "mixed_001.jpg",
                                                           "mixed_002.jpg", "mixed_003.jpg"}));
  EXPECT_TRUE(fileHolds(dir / "mixed_001.jpg", a));
  EXPECT_TRUE(fileHolds(dir / "mixed_002.jpg", twelve));
  EXPECT_TRUE(fileHolds(dir / "mixed_003.jpg", kPictures[2]));
  // A picture that fails to decode is held back, but one of a kind the decoder does not handle is
  // written and named in a note of its own.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         " 3個の作成を終了",
                         " 2個は正しく復号できないため作成しませんでした: " + offset(spliced) +
                             ", " + offset(cut),
                         " 1個は復号できない種類のため検査せずに作成しました: " + offset(twelve) +
                             " (hierarchical)",
                         "作成先は、" + fromPath(dir.path()) + kSep + " です。"}));
  // Without --verify the walk takes all five.
  ASSERT_EQ(run({"-l", "--any-jpeg", at("mixed.bin")}), kExitSuccess);
  EXPECT_EQ(lines().size(), 5u);
}

// On a tmpfs, and on the faulty file system's disk of that size.
class ArchivesCommandDiskTest : public ArchivesCommandTest,
                                public ::testing::WithParamInterface<testing::DiskKind> {};

TEST_P(ArchivesCommandDiskTest, AFullDiskWhileWritingAMembersPictureLeavesNothingHalfWritten) {
  // The archive lies outside the small disk, so it is the picture's writing that runs out of
  // space.
  writeFile(dir / "big.zip",
            makeArchive(Kind::ZipDeflated, {{"a.jpg", fixtures::encodePicture({900, 700, 3})}}));
  testing::TestDisk tiny(GetParam(), dir / "disk", "16k");
  // GTEST_SKIP returns from the test, so nothing below runs without the disk.
  if (!tiny.ready()) GTEST_SKIP() << tiny.reason();
  EXPECT_EQ(run({"--archives", "-d", at("disk"), at("big.zip")}), kExitFailure);
  EXPECT_EQ(err.str(), "mabrel-extract: " + at("disk") + kSep +
                           "big_001.jpg に書き込めません。ﾃﾞｨｽｸの空き容量が不足しています。\n");
  // An empty folder: neither the picture's name nor a temporary file remains.
  EXPECT_EQ(entries(dir / "disk"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Disks, ArchivesCommandDiskTest,
                         ::testing::Values(testing::DiskKind::Tmpfs, testing::DiskKind::Fake),
                         [](const auto& info) { return testing::diskName(info.param); });

TEST(ArchivesOptions, SizesAndTheirErrors) {
  // 0 is a valid size, so errors are told by -1. The letters are powers of 1024, as 8M is 8 << 20
  // = 8388608; the larger shifts start from int64_t because an int would overflow.
  EXPECT_EQ(parseSize("0"), 0);
  EXPECT_EQ(parseSize("1500"), 1500);
  EXPECT_EQ(parseSize("8M"), 8 << 20);
  EXPECT_EQ(parseSize("3T"), std::int64_t{3} << 40);
  // A size is digits and at most one capital unit letter. The last text has 20 digits and is above
  // the int64_t maximum of about 9.2e18, so it must be refused and not wrap.
  for (const char* bad : {"", "M", "8MB", "-1", "1.5G", "8m", "99999999999999999999"}) {
    EXPECT_EQ(parseSize(bad), -1) << bad;
  }
  const ParsedCommandLine parsed = parseCommandLine({"--archives", "--verify", "x.zip"});
  EXPECT_TRUE(parsed.options.anyJpeg) << "--archives implies --any-jpeg";
  EXPECT_TRUE(parsed.options.verify);
  // -1 stands for an option not given, which keeps it apart from a limit of 0.
  EXPECT_EQ(parsed.options.unpackLimit, -1);
  EXPECT_EQ(parseCommandLine({"--unpack-limit", "2G", "x"}).options.unpackLimit,
            std::int64_t{2} << 30);
  EXPECT_EQ(parseCommandLine({"--unpack-limit", "lots", "x"}).error,
            "option '--unpack-limit' needs a size such as 4G, not 'lots'");
  EXPECT_EQ(parseCommandLine({"x", "--unpack-limit"}).error,
            "option '--unpack-limit' needs a size");
  EXPECT_EQ(parseCommandLine({"--verify=yes", "x"}).error, "option '--verify' takes no value");
}

}  // namespace
}  // namespace mabrel
