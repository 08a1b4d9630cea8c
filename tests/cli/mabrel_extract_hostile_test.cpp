// mabrel-extract in hostile surroundings: sources that are not files (a named
// pipe that would block an open), a picture its user protected, files of
// another user, a link planted by another user where the subfolder goes. The
// program runs as a separate process, as root or through setpriv as the
// unprivileged user "nobody", so that the system's checks apply for real.
#include <gtest/gtest.h>

#ifdef __linux__

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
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

constexpr uid_t kNobody = 65534;
constexpr uid_t kRoot = 0;

struct Result {
  int status;
  std::string err;
};

bool canSwitchUsers() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

class ExtractHostile : public ::testing::Test {
 protected:
  ExtractHostile() {
    // Every user may enter and write the test's folder, as a shared folder.
    fs::permissions(dir.path(), fs::perms::all);
  }

  // Runs the program with `args` as `user` (root runs it directly, anyone
  // else through setpriv) and returns its status and standard error.
  Result run(uid_t user, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (user != kRoot) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
              "--regid=" + std::to_string(user), "--clear-groups"};
    }
    argv.push_back(MABREL_EXTRACT_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const std::string err = fromPath(streams / "err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDWR);
      if (e < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(e, 2) < 0) {
        ::_exit(127);
      }
      // A run that hangs is ended, and fails the test, rather than hanging it.
      ::alarm(30);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(streams / "err")};
  }

  // A file or folder made by `user`.
  static void own(const fs::path& path, uid_t user) {
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  }

  fixtures::TempDir dir;
  fixtures::TempDir streams;
  testing::Source source = makeSource(1);
};

// --- A picture its user protected ---------------------------------------------

struct ProtectedCase {
  const char* label;
  uid_t runAs;
  uid_t owner;  // of the older file of the picture's name
  fs::perms perms;
  bool kept;
};

void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.label; }

constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kWritable = kReadOnly | fs::perms::owner_write;

const ProtectedCase kProtected[] = {
    {"ReadOnlyForItsOwner", kNobody, kNobody, kReadOnly, true},
    {"AnotherUsersFile", kNobody, kRoot, kWritable, true},
    {"WritableForItsOwner", kNobody, kNobody, kWritable, false},
    // Root may write anything; a file without write permissions is still
    // one somebody protected.
    {"ReadOnlyAsRoot", kRoot, kNobody, kReadOnly, true},
    {"AnotherUsersFileAsRoot", kRoot, kNobody, kWritable, false},
};

class ProtectedPicture : public ExtractHostile,
                         public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(ProtectedPicture, StaysAsItWasAndTheRunFails) {
  const ProtectedCase& c = GetParam();
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  const fs::path out = dir / "out";
  fs::create_directory(out);
  own(out, kNobody);
  writeFile(dir / "photos.bin", source.bytes);
  const fs::path picture = out / "photos_001.jpg";
  writeFile(picture, "older");
  own(picture, c.owner);
  fs::permissions(picture, c.perms);

  const Result r = run(c.runAs, {"-q", "-d", fromPath(out), fromPath(dir / "photos.bin")});

  if (c.kept) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mabrel-extract: " + fromPath(picture) +
                         " に書き込めません。アクセスが拒否されました。\n");
    EXPECT_TRUE(fileHolds(picture, "older"));
    EXPECT_EQ(fs::status(picture).permissions(), c.perms);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileHolds(picture, source.pictures[0]));
  }
  EXPECT_EQ(testing::entries(out), std::vector<std::string>{"photos_001.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedPicture, ::testing::ValuesIn(kProtected),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Sources that are not files ----------------------------------------------

// Each is told as the source that cannot be read, and the next source runs.
TEST_F(ExtractHostile, SourceThatIsNotAFileFailsAndTheNextOneRuns) {
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.bin");
  writeFile(dir / "photos.bin", source.bytes);
  const fs::path out = dir / "out";
  fs::create_directory(out);

  const Result r = run(kRoot, {"-q", "-d", fromPath(out), fromPath(dir / "pipe.bin"),
                               fromPath(dir / "zero.bin"), fromPath(dir / "photos.bin")});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mabrel-extract: " + fromPath(dir / "pipe.bin") +
                       " を読めません。無効な引数です。\n"
                       "mabrel-extract: " +
                       fromPath(dir / "zero.bin") + " を読めません。無効な引数です。\n");
  EXPECT_TRUE(fileHolds(out / "photos_001.jpg", source.pictures[0]));
  EXPECT_EQ(testing::entries(out), std::vector<std::string>{"photos_001.jpg"});
}

// --- A link where the subfolder goes -----------------------------------------

struct LinkCase {
  const char* label;
  uid_t runAs;
  uid_t linkOwner;
  bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

const LinkCase kLinks[] = {
    {"AnotherUsersLink", kRoot, kNobody, false},
    {"RootsLinkForAUser", kNobody, kRoot, false},
    // A user's own link, to another disk say, keeps working.
    {"OwnLink", kNobody, kNobody, true},
    {"OwnLinkAsRoot", kRoot, kRoot, true},
};

class PlantedLink : public ExtractHostile, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLink, IsFollowedOnlyWhenItIsTheUsersOwn) {
  const LinkCase& c = GetParam();
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  const fs::path shared = dir / "shared";
  const fs::path elsewhere = dir / "elsewhere";
  for (const fs::path& folder : {shared, elsewhere}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
  }
  writeFile(elsewhere / "photos_001.jpg", "older");
  own(elsewhere / "photos_001.jpg", kNobody);
  fs::create_directory_symlink(elsewhere, shared / "photos");
  own(shared / "photos", c.linkOwner);
  writeFile(dir / "photos.bin", source.bytes);

  const Result r = run(c.runAs, {"-q", "-s", "-d", fromPath(shared), fromPath(dir / "photos.bin")});

  if (c.followed) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileHolds(elsewhere / "photos_001.jpg", source.pictures[0]));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mabrel-extract: " + fromPath(shared / "photos") +
                         " を作成できません。ほかのユーザーが作ったシンボリックリンクです。\n");
    EXPECT_TRUE(fileHolds(elsewhere / "photos_001.jpg", "older"));
  }
  EXPECT_TRUE(fs::is_symlink(shared / "photos"));
  EXPECT_EQ(testing::entries(shared), std::vector<std::string>{"photos"});
  EXPECT_EQ(testing::entries(elsewhere), std::vector<std::string>{"photos_001.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Owners, PlantedLink, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.label); });

// --- A folder below -r's that its user may not read ----------------------------

// Told in its place among the sources, with the system's reason; the files
// before and after it still run, and the run fails.
TEST_F(ExtractHostile, AFolderTheUserMayNotReadIsReportedAndTheWalkGoesOn) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  const fs::path tree = dir / "tree";
  for (const fs::path& folder : {tree, tree / "b-closed", dir / "out"}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
  }
  fs::permissions(tree / "b-closed", fs::perms::owner_all);  // root's alone
  writeFile(tree / "b-closed" / "hidden.bin", source.bytes);
  writeFile(tree / "a.bin", source.bytes);
  writeFile(tree / "c.bin", source.bytes);

  const Result r =
      run(kNobody, {"-r", "-j", "2", "-q", "-s", "-d", fromPath(dir / "out"), fromPath(tree)});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mabrel-extract: " + fromPath(tree / "b-closed") +
                       " を読めません。アクセスが拒否されました。\n");
  EXPECT_TRUE(fileHolds(dir / "out" / "a" / "a_001.jpg", source.pictures[0]));
  EXPECT_TRUE(fileHolds(dir / "out" / "c" / "c_001.jpg", source.pictures[0]));
  EXPECT_EQ(testing::entries(dir / "out"), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace mabrel

#else

TEST(ExtractHostile, NeedsLinux) {
  GTEST_SKIP() << "named pipes, other users' files and their links need Linux (root and setpriv)";
}

#endif  // __linux__
