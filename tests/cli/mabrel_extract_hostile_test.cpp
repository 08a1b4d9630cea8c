// mabrel-extract in hostile surroundings: sources that are not files (a named
// pipe that would block an open), a picture its user protected, files of
// another user, a link or folder planted by another user where the subfolder
// goes, the subfolder swapped for a link while the pictures are written, and
// the temporary file a run killed part-way leaves. The
// program runs as a separate process, as root or through setpriv as the
// unprivileged user "nobody", so that the system's checks apply for real.
#include <gtest/gtest.h>

#ifdef __linux__

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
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

// --- A folder of another user where the subfolder goes -----------------------

struct FolderCase {
  const char* label;
  uid_t runAs;
  uid_t folderOwner;
  bool used;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

const FolderCase kFolders[] = {
    {"AnotherUsersFolder", kRoot, kNobody, false},
    {"RootsFolderForAUser", kNobody, kRoot, false},
    {"OwnFolder", kNobody, kNobody, true},
};

class PlantedFolder : public ExtractHostile, public ::testing::WithParamInterface<FolderCase> {};

// Open to everyone, a folder made by another user is theirs to empty, move or
// swap for a link at any time: it is refused as their link is.
TEST_P(PlantedFolder, IsUsedOnlyWhenItIsTheUsersOwn) {
  const FolderCase& c = GetParam();
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  fs::create_directory(shared / "photos");
  fs::permissions(shared / "photos", fs::perms::all);
  own(shared / "photos", c.folderOwner);
  writeFile(dir / "photos.bin", source.bytes);

  const Result r = run(c.runAs, {"-q", "-s", "-d", fromPath(shared), fromPath(dir / "photos.bin")});

  if (c.used) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileHolds(shared / "photos" / "photos_001.jpg", source.pictures[0]));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mabrel-extract: " + fromPath(shared / "photos") +
                         " を作成できません。ほかのユーザーが作ったフォルダです。\n");
    EXPECT_TRUE(fs::is_empty(shared / "photos"));
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, PlantedFolder, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The subfolder swapped for a link while the pictures are written ---------

// Another user swaps the subfolder (the user's own, in a folder open to
// everyone) with a link of theirs to another folder, again and again while
// the run writes thirty pictures. Each picture goes into the folder the run
// opened and checked, or the run refuses the link it found: none goes
// through the link.
TEST_F(ExtractHostile, SubfolderSwappedForALinkDuringTheRun) {
  if (::geteuid() != kRoot) GTEST_SKIP() << "needs root to plant another user's link";
  const fs::path shared = dir / "shared";
  const fs::path elsewhere = dir / "elsewhere";
  for (const fs::path& folder : {shared, elsewhere}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
  }
  fs::create_directory(shared / "photos");
  fs::create_directory_symlink(elsewhere, shared / "decoy");
  own(shared / "decoy", kNobody);
  const testing::Source many = makeSource(30);
  writeFile(dir / "photos.bin", many.bytes);
  const std::string refused = "mabrel-extract: " + fromPath(shared / "photos") +
                              " を作成できません。ほかのユーザーが作ったシンボリックリンクです。\n";

  int written = 0;
  int refusals = 0;
  std::atomic<long> swaps = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt + 1));
    std::atomic<bool> running = true;
    std::thread swapper([&] {
      while (running) {
        if (::renameat2(AT_FDCWD, (shared / "photos").c_str(), AT_FDCWD,
                        (shared / "decoy").c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    });
    const Result r = run(kRoot, {"-q", "-s", "-d", fromPath(shared), fromPath(dir / "photos.bin")});
    running = false;
    swapper.join();

    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a picture went through the link";
    // The real folder is under one of the two names now.
    const fs::path real = fs::is_symlink(shared / "photos") ? shared / "decoy" : shared / "photos";
    ASSERT_TRUE(fs::is_directory(real) && !fs::is_symlink(real));
    const std::vector<std::string> inside = testing::entries(real);
    if (r.status == 0) {
      ++written;
      ASSERT_EQ(inside.size(), many.pictures.size()) << r.err;
      for (std::size_t i = 0; i < inside.size(); ++i) {
        EXPECT_TRUE(fileHolds(real / inside[i], many.pictures[i])) << inside[i];
      }
    } else {
      ++refusals;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, refused);
      EXPECT_TRUE(inside.empty());
    }
    for (const std::string& name : inside) fs::remove(real / name);
  }
  std::printf("%d runs wrote all their pictures, %d refused the link; %ld swaps\n", written,
              refusals, swaps.load());
  EXPECT_GT(swaps.load(), 20) << "the folder was hardly swapped";
}

// --- What a killed run leaves ----------------------------------------------

// The temporary files in `folder`: hidden names ending in ".part".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : testing::entries(folder)) {
    if (name[0] == '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      found.push_back(name);
    }
  }
  return found;
}

// A run killed with SIGKILL while it writes a picture leaves its temporary
// file; the next run into that folder removes it, and only it: not the file
// of a writer still running (its process is there, or it holds the file
// locked), nor another user's, nor a name of some other pattern.
TEST_F(ExtractHostile, KilledRunsTemporaryFileGoesWithTheNextRun) {
  const fs::path out = dir / "out";
  fs::create_directory(out);
  // A picture that never ends: its copy begins while the scan reads on
  // through gibibytes of holes (a sparse file), looking for its end.
  std::string start = source.pictures[0];
  start.resize(start.size() - 2);
  writeFile(dir / "endless.bin", start);
  std::error_code error;
  fs::resize_file(dir / "endless.bin", std::uintmax_t{3} << 30, error);
  if (error) GTEST_SKIP() << "no sparse file of 3 GiB here: " << error.message();
  writeFile(dir / "photos.bin", source.bytes);

  const std::string program = MABREL_EXTRACT_BINARY;
  const std::string folder = fromPath(out);
  const std::string endless = fromPath(dir / "endless.bin");
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), "-q", "-d", folder.c_str(), endless.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (temporaries(out).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  ASSERT_TRUE(WIFSIGNALED(raw)) << "the run ended before it was killed";
  const std::vector<std::string> left = temporaries(out);
  ASSERT_EQ(left.size(), 1u) << "the killed run left no temporary file";
  const std::string dead = std::to_string(child);
  ASSERT_NE(left[0].find("." + dead + "-"), std::string::npos) << left[0];

  // Files of the writer's pattern that must stay, and one of another pattern.
  const std::string running = ".photos_001.jpg." + std::to_string(::getpid()) + "-0123456789ab.part";
  const std::string locked = ".photos_002.jpg." + dead + "-0123456789ab.part";
  const std::string others = ".photos_003.jpg." + dead + "-ba9876543210.part";
  const std::string foreign = ".photos_004.jpg.part";
  for (const std::string& name : {running, locked, others, foreign}) writeFile(out / name, "part");
  const bool otherUser = canSwitchUsers();
  if (otherUser) own(out / others, kNobody);
  // A writer in another process namespace: its id means nothing here, its lock does.
  const int held = ::open((out / locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const Result r = run(kRoot, {"-q", "-d", fromPath(out), fromPath(dir / "photos.bin")});
  ::close(held);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fileHolds(out / "photos_001.jpg", source.pictures[0]));
  std::vector<std::string> kept = {running, locked, foreign};
  if (otherUser) kept.push_back(others);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(temporaries(out), kept) << "the killed run's file, and only it, is gone";
}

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
