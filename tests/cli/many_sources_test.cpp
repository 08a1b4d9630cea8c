// mabrel-extract given many sources, in-process: folders walked with -r,
// several sources at once with -j (the output as one after another gives
// it), and sources of one NAME kept from writing over each other's pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cli/extract_command.h"
#include "cli/held_output.h"
#include "cli/name_claims.h"
#include "cli/source_list.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::writeFile;
using testing::fileHolds;
using testing::makeSource;

const std::string kSep(1, kSeparator);

struct Output {
  int status;
  std::string out;
  std::string err;
};

Output runCommand(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = runExtractCommand(args, out, err, /*errIsTerminal=*/false);
  return {status, out.str(), err.str()};
}

std::vector<std::string> paths(const std::vector<SourceItem>& items) {
  std::vector<std::string> result;
  for (const SourceItem& item : items)
    result.push_back(item.failure.empty() ? item.path : "!" + item.path);
  return result;
}

// --- Folders -----------------------------------------------------------------

class SourceListTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return fromPath(dir / toPath(relative)); }
  fixtures::TempDir dir;
};

// Depth first, each folder's entries in the byte order of their names: "B"
// before "a" and "c" (names that differ in case alone are one on Windows), "a-c" (0x2d) after the folder "a" whose files come where its
// name sorts, not where "a/..." would sort as text.
TEST_F(SourceListTest, WalksEveryRegularFileInTheOrderOfTheirNames) {
  for (const char* file : {"tree/c.bin", "tree/B.bin", "tree/a-c.bin", "tree/a/z.bin",
                           "tree/a/deep/x.bin", "tree/.hidden", "tree/empty"}) {
    fs::create_directories((dir / file).parent_path());
    writeFile(dir / file, std::string(file) == "tree/empty" ? "" : "x");
  }
  fs::create_directories(dir / "tree" / "nothing");

  EXPECT_EQ(paths(listSources({at("tree")}, true)),
            (std::vector<std::string>{at("tree") + kSep + ".hidden", at("tree") + kSep + "B.bin",
                                      at("tree") + kSep + "a" + kSep + "deep" + kSep + "x.bin",
                                      at("tree") + kSep + "a" + kSep + "z.bin",
                                      at("tree") + kSep + "a-c.bin", at("tree") + kSep + "c.bin",
                                      at("tree") + kSep + "empty"}));
}

// Files and folders given stay as given, in their places among the walked
// ones; without -r a folder is a source like any other (its run refuses it).
TEST_F(SourceListTest, GivenSourcesKeepTheirOrder) {
  fs::create_directories(dir / "tree");
  writeFile(dir / "tree" / "in.bin", "x");
  writeFile(dir / "one.bin", "x");

  EXPECT_EQ(
      paths(listSources({at("one.bin"), at("tree"), at("gone.bin")}, true)),
      (std::vector<std::string>{at("one.bin"), at("tree") + kSep + "in.bin", at("gone.bin")}));
  EXPECT_EQ(paths(listSources({at("tree"), at("one.bin")}, false)),
            (std::vector<std::string>{at("tree"), at("one.bin")}));
}

#ifndef _WIN32
// Links below the folder are not followed, whether they lead out of it or
// back into it; pipes are skipped; a folder given as a link is followed.
TEST_F(SourceListTest, FollowsNoLinkBelowAndSkipsSpecialFiles) {
  fs::create_directories(dir / "outside");
  writeFile(dir / "outside" / "secret.bin", "x");
  fs::create_directories(dir / "tree" / "sub");
  writeFile(dir / "tree" / "sub" / "real.bin", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "out-link");
  fs::create_symlink(dir / "outside" / "secret.bin", dir / "tree" / "file-link.bin");
  fs::create_directory_symlink(dir / "tree" / "sub", dir / "tree" / "sub-link");
  ASSERT_EQ(::mkfifo((dir / "tree" / "pipe.bin").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "tree", dir / "given-link");

  const std::string real = kSep + "sub" + kSep + "real.bin";
  EXPECT_EQ(paths(listSources({at("tree")}, true)), (std::vector<std::string>{at("tree") + real}));
  EXPECT_EQ(paths(listSources({at("given-link")}, true)),
            (std::vector<std::string>{at("given-link") + real}));
}
#endif

// -r on the command line: every file found runs, its pictures next to it.
TEST_F(SourceListTest, TheCommandRunsEveryFileFound) {
  const auto first = makeSource(1);
  const auto second = makeSource(2);
  fs::create_directories(dir / "tree" / "sub");
  writeFile(dir / "tree" / "first.lzh", first.bytes);
  writeFile(dir / "tree" / "sub" / "second.lzh", second.bytes);

  const Output r = runCommand({"-r", "-q", at("tree")});

  EXPECT_EQ(r.status, kExitSuccess) << r.err;
  EXPECT_TRUE(fileHolds(dir / "tree" / "first_001.jpg", first.pictures[0]));
  EXPECT_TRUE(fileHolds(dir / "tree" / "sub" / "second_002.jpg", second.pictures[1]));
  // The walk came first: the pictures written were not taken as sources.
  EXPECT_FALSE(fs::exists(dir / "tree" / "first_001_001.jpg"));
}

// --- Several at once -----------------------------------------------------------

// A mixture of what a source can print: pictures, a listing, incomplete
// pictures named in a note, a source that cannot be read, a folder, a name
// shorter than four characters, a renamed NAME.
class ManySourcesTest : public ::testing::Test {
 protected:
  ManySourcesTest() {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "s" + std::to_string(i) + ".lzh";
      std::string bytes = makeSource(i % 5, 600 + 50 * static_cast<std::size_t>(i)).bytes;
      // An incomplete picture at the end of every seventh.
      if (i % 7 == 3) bytes += fixtures::makePicture({}).substr(0, 700);
      writeFile(dir / name, bytes);
      sources.push_back(fromPath(dir / name));
      if (i % 9 == 4) sources.push_back(fromPath(dir / ("missing" + std::to_string(i) + ".lzh")));
    }
    fs::create_directory(dir / "folder.bin");
    sources.push_back(fromPath(dir / "folder.bin"));
    writeFile(dir / "abc", "");
    sources.push_back(fromPath(dir / "abc"));
    sources.push_back(sources.front());  // the same NAME again
    fs::create_directory(dir / "out");
  }

  fixtures::TempDir dir;
  std::vector<std::string> sources;
};

TEST_F(ManySourcesTest, PrintsAsOneAfterAnotherWould) {
  for (const bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "listing" : "writing");
    std::vector<Output> outputs;
    for (const char* jobs : {"1", "8", "3"}) {
      std::vector<std::string> args{"--any-jpeg", "-j", jobs, "-d", fromPath(dir / "out")};
      if (listing) args.push_back("-l");
      args.insert(args.end(), sources.begin(), sources.end());
      outputs.push_back(runCommand(args));
    }
    // The status, and byte for byte both streams.
    EXPECT_EQ(outputs[0].status, kExitFailure);
    EXPECT_NE(outputs[0].err.find("missing4.lzh"), std::string::npos);
    EXPECT_NE((listing ? outputs[0].out : fixtures::readFile(dir / "out" / "s39_004.jpg"))
                  .find(listing ? "s39_004.jpg" : "\xff\xd8"),
              std::string::npos);
    EXPECT_NE((listing ? outputs[0].err : outputs[0].out).find("名前を s0~2 にしました"),
              std::string::npos);
    for (std::size_t i = 1; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].status, outputs[0].status);
      EXPECT_EQ(outputs[i].out, outputs[0].out);
      EXPECT_EQ(outputs[i].err, outputs[0].err);
    }
  }
}

// Standard output and standard error come back interleaved as written.
TEST(HeldOutput, ReplaysBothStreamsInTheOrderWritten) {
  HeldOutput held;
  held.out() << "listing 1\n";
  held.err() << "note";
  held.err() << " a\n";
  held.out() << "listing " << 2 << '\n';
  held.err() << "failure\n";

  std::ostringstream both;
  held.replay(both, both);
  EXPECT_EQ(both.str(), "listing 1\nnote a\nlisting 2\nfailure\n");

  std::ostringstream out;
  std::ostringstream err;
  held.replay(out, err);  // replayed once, then forgotten
  EXPECT_EQ(out.str(), "");
}

// --- One NAME for several sources ---------------------------------------------

TEST(NameClaims, TheFirstFreeNameInSourceOrder) {
  NameClaims claims;
  const std::string out = std::string("out") + kSep;
  const std::string other = std::string("other") + kSep;
  EXPECT_EQ(claims.claim(out, "a"), "");
  EXPECT_EQ(claims.claim(out, "a"), "~2");
  EXPECT_EQ(claims.claim(other, "a"), "");    // another folder
  EXPECT_EQ(claims.claim(out, "a~2"), "~2");  // taken by the second a
  EXPECT_EQ(claims.claim(out, "a"), "~3");
  EXPECT_EQ(claims.claim(out, "b"), "");
#ifdef _WIN32
  EXPECT_EQ(claims.claim(std::string("OUT") + kSep, "A"), "~4");  // one name to Windows
#else
  EXPECT_EQ(claims.claim(out, "A"), "");
#endif
}

class SameNameTest : public ::testing::Test {
 protected:
  SameNameTest() {
    writeFile(dir / "a.zip", first.bytes);
    writeFile(dir / "a.lzh", second.bytes);
    fs::create_directory(dir / "out");
  }
  std::string at(const std::string& relative) const { return fromPath(dir / toPath(relative)); }

  fixtures::TempDir dir;
  testing::Source first = makeSource(2);
  testing::Source second = makeSource(3, 2000);
};

// Today's bug: the second source's a_001.jpg replaced the first's, silently.
TEST_F(SameNameTest, TheLaterSourceGetsANameOfItsOwn) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const Output r = runCommand({"-j", jobs, "-d", at("out"), at("a.zip"), at("a.lzh")});

    EXPECT_EQ(r.status, kExitSuccess) << r.err;
    EXPECT_TRUE(fileHolds(dir / "out" / "a_001.jpg", first.pictures[0]));
    EXPECT_TRUE(fileHolds(dir / "out" / "a_002.jpg", first.pictures[1]));
    EXPECT_FALSE(fs::exists(dir / "out" / "a_003.jpg"));
    EXPECT_TRUE(fileHolds(dir / "out" / "a~2_001.jpg", second.pictures[0]));
    EXPECT_TRUE(fileHolds(dir / "out" / "a~2_003.jpg", second.pictures[2]));
    const std::string destination = "作成先は、" + at("out") + kSep + " です。\n";
    EXPECT_EQ(r.out, " 2個の作成を終了\n" + destination + " 3個の作成を終了\n" +
                         "先のソースと名前が重なるため、名前を a~2 にしました。\n" + destination);
  }
}

// With -s the subfolder takes the name too; a listing shows the new paths and
// tells the renaming on standard error, naming the source.
TEST_F(SameNameTest, TheSubfolderAndTheListingFollow) {
  const Output written = runCommand({"-s", "-q", "-d", at("out"), at("a.zip"), at("a.lzh")});
  EXPECT_EQ(written.status, kExitSuccess) << written.err;
  EXPECT_TRUE(fileHolds(dir / "out" / "a" / "a_002.jpg", first.pictures[1]));
  EXPECT_TRUE(fileHolds(dir / "out" / "a~2" / "a~2_003.jpg", second.pictures[2]));

  const Output listed = runCommand({"-l", "-d", at("out"), at("a.zip"), at("a.lzh")});
  EXPECT_EQ(listed.status, kExitSuccess);
  EXPECT_NE(listed.out.find("\t" + at("out") + kSep + "a~2_003.jpg\n"), std::string::npos);
  EXPECT_EQ(listed.err, at("a.lzh") + ":先のソースと名前が重なるため、名前を a~2 にしました。\n");
}

// Sources whose pictures go to different folders keep their names; a source
// that ran earlier in another call does not count (its files are replaced, as
// before).
TEST_F(SameNameTest, OnlySourcesOfOneCallAndOneFolderCount) {
  fs::create_directory(dir / "elsewhere");
  writeFile(dir / "elsewhere" / "a.lzh", second.bytes);
  EXPECT_EQ(runCommand({"-q", at("a.zip"), at("elsewhere/a.lzh")}).status, kExitSuccess);
  EXPECT_TRUE(fileHolds(dir / "a_001.jpg", first.pictures[0]));
  EXPECT_TRUE(fileHolds(dir / "elsewhere" / "a_003.jpg", second.pictures[2]));

  EXPECT_EQ(runCommand({"-q", "-d", at("out"), at("a.lzh")}).status, kExitSuccess);
  EXPECT_EQ(runCommand({"-q", "-d", at("out"), at("a.zip")}).status, kExitSuccess);
  EXPECT_TRUE(fileHolds(dir / "out" / "a_001.jpg", first.pictures[0]));
  EXPECT_FALSE(fs::exists(dir / "out" / "a~2_001.jpg"));
}

#ifndef _WIN32
// The destination given through a link is the same folder.
TEST_F(SameNameTest, AFolderReachedThroughALinkIsTheSame) {
  fs::create_directory_symlink(dir / "out", dir / "link");
  writeFile(dir / "out" / "a.lzh", second.bytes);
  writeFile(dir / "link" / "a.zip", first.bytes);
  // Next to each source: out/a.lzh and link/a.zip, one folder.
  EXPECT_EQ(runCommand({"-q", at("out/a.lzh"), at("link/a.zip")}).status, kExitSuccess);
  EXPECT_TRUE(fileHolds(dir / "out" / "a_003.jpg", second.pictures[2]));
  EXPECT_TRUE(fileHolds(dir / "out" / "a~2_001.jpg", first.pictures[0]));
}
#endif

}  // namespace
}  // namespace mabrel
