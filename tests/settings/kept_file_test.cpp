// Kept files (Mabrel.ini, MabrelRule.ini) against what a folder may hold:
// links and pipes planted under their names, files of another user, a start
// folder the user may not write to, and the user's own settings folder.
//
// "Another user" is real: files and links are given to nobody (65534), and
// the cases where the program runs as a user who is not root run in a child
// process that has become nobody (setresuid), as a start by that user would.
#include "settings/kept_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::readFile;
using fixtures::writeFile;

constexpr std::size_t kLimit = 64;

// A start folder and a user settings folder (not made yet) in a fresh
// temporary folder.
struct Folders {
  fixtures::TempDir dir;
  fs::path start = dir / "start";
  fs::path user = dir / "config" / "mabrel";
  KeptFolders kept;

  Folders() {
    fs::create_directory(start);
    kept = {testing::folderText(start), testing::folderText(user)};
  }
};

TEST(KeptFile, StartFolderFirstThenTheUsersFolder) {
  // What each folder holds ("" nothing), what reading gives, and where a
  // write goes.
  struct Case {
    const char* name;
    const char* inStart;
    const char* inUser;
    const char* read;
    bool writtenInStart;
  };
  const Case cases[] = {
      {"neither holds one", "", "", "", true},
      {"only the start folder", "mine", "", "mine", true},
      {"only the user folder", "", "theirs", "theirs", true},
      {"both: the start folder wins", "mine", "theirs", "mine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    if (*c.inStart) writeFile(folders.start / "Kept.ini", c.inStart);
    if (*c.inUser) {
      fs::create_directories(folders.user);
      writeFile(folders.user / "Kept.ini", c.inUser);
    }
    const KeptRead read = readKept("Kept.ini", folders.kept, kLimit);
    EXPECT_EQ(read.found, *c.read ? KeptRead::Found::Read : KeptRead::Found::Nothing);
    EXPECT_EQ(read.bytes, c.read);

    // The start folder takes the write whenever it can, as it always did.
    const KeptWrite write = writeKept("Kept.ini", folders.kept, "new");
    EXPECT_TRUE(write.written);
    EXPECT_EQ(write.file, fromPath(folders.start / "Kept.ini"));
    EXPECT_EQ(readFile(folders.start / "Kept.ini"), "new");
    if (*c.inUser) {
      EXPECT_EQ(readFile(folders.user / "Kept.ini"), c.inUser);
    }
  }
}

TEST(KeptFile, UserFolderAsStartFolderIsMadeOnWrite) {
  Folders folders;
  const KeptFolders same{folders.kept.user, folders.kept.user};
  EXPECT_EQ(readKept("Kept.ini", same, kLimit).found, KeptRead::Found::Nothing);
  EXPECT_TRUE(writeKept("Kept.ini", same, "line").written);
  EXPECT_EQ(readFile(folders.user / "Kept.ini"), "line");
#ifndef _WIN32
  EXPECT_EQ(fs::status(folders.user).permissions(), fs::perms::owner_all);
#endif
  EXPECT_EQ(readKept("Kept.ini", same, kLimit).bytes, "line");
}

TEST(KeptFile, LongerThanTheLimitIsUnreadable) {
  Folders folders;
  writeFile(folders.start / "Kept.ini", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(readKept("Kept.ini", folders.kept, kLimit).found, KeptRead::Found::Unreadable);
  writeFile(folders.start / "Kept.ini", std::string(kLimit, 'x'));
  EXPECT_EQ(readKept("Kept.ini", folders.kept, kLimit).found, KeptRead::Found::Read);
}

TEST(UserSettingsFolder, FollowsTheEnvironment) {
#ifdef _WIN32
  const char* names[] = {"APPDATA"};
#else
  const char* names[] = {"XDG_CONFIG_HOME", "HOME"};
#endif
  std::string saved[2];
  bool was[2] = {};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value, was[i] = true;
  }
  const auto set = [](const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
  };
#ifdef _WIN32
  set("APPDATA", "C:\\Users\\me\\AppData\\Roaming");
  EXPECT_EQ(userSettingsFolder(), "C:\\Users\\me\\AppData\\Roaming\\Mabrel\\");
  set("APPDATA", nullptr);
  EXPECT_EQ(userSettingsFolder(), "");
#else
  struct Case {
    const char* config;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/cfg", "/home/me", "/cfg/mabrel/"},
      {"/cfg/", "/home/me", "/cfg/mabrel/"},
      {nullptr, "/home/me", "/home/me/.config/mabrel/"},
      // A relative XDG_CONFIG_HOME is to be ignored.
      {"cfg", "/home/me", "/home/me/.config/mabrel/"},
      {"", "/home/me/", "/home/me/.config/mabrel/"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config ? c.config : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    set("XDG_CONFIG_HOME", c.config);
    set("HOME", c.home);
    EXPECT_EQ(userSettingsFolder(), c.expected);
  }
#endif
  for (std::size_t i = 0; i < std::size(names); ++i) set(names[i], was[i] ? saved[i].c_str() : nullptr);
}

#ifndef _WIN32

constexpr uid_t kOther = 65534;

bool isRoot() { return ::geteuid() == 0; }

// Runs `body` in a child process that has become user `uid` (and its group);
// returns the child's exit status: body's value, or 125 when it could not
// become that user.
int asUser(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void giveAway(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0); }

// What the start folder holds under the kept file's name, for the cases
// about its owner and kind. `elsewhere` is a file a link may point at.
enum class Planted { OwnLink, OthersLinkToOwnFile, OwnLinkToOthersFile, OthersFile, Pipe };

struct PlantCase {
  const char* name;
  Planted planted;
  KeptRead::Found read;
  // Whether a write replaces the entry (else it is left as it was).
  bool replaced;
};

TEST(KeptFile, PlantedEntriesAreNeitherObeyedNorWrittenThrough) {
  if (!isRoot()) GTEST_SKIP() << "needs root to make files and links of another user";
  const PlantCase cases[] = {
      // The user's own link: read through, but a write replaces the link
      // itself and never its target.
      {"the user's own link", Planted::OwnLink, KeptRead::Found::Read, true},
      {"another user's link to the user's file", Planted::OthersLinkToOwnFile,
       KeptRead::Found::OthersFile, false},
      {"the user's link to another user's file", Planted::OwnLinkToOthersFile,
       KeptRead::Found::OthersFile, false},
      {"another user's file", Planted::OthersFile, KeptRead::Found::OthersFile, false},
      // Read without waiting for a writer, and replaced by a file.
      {"a named pipe", Planted::Pipe, KeptRead::Found::Unreadable, true},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    const fs::path kept = folders.start / "Kept.ini";
    const fs::path target = folders.dir / "target";
    writeFile(target, "AnyJpeg=1\n");
    switch (c.planted) {
      case Planted::OwnLink:
        fs::create_symlink(target, kept);
        break;
      case Planted::OthersLinkToOwnFile:
        fs::create_symlink(target, kept);
        giveAway(kept);
        break;
      case Planted::OwnLinkToOthersFile:
        giveAway(target);
        fs::create_symlink(target, kept);
        break;
      case Planted::OthersFile:
        writeFile(kept, "AnyJpeg=1\n");
        giveAway(kept);
        break;
      case Planted::Pipe:
        ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
        break;
    }
    // A start folder others may write to, as a shared one is.
    fs::permissions(folders.start, fs::perms::all);

    const KeptRead read = readKept("Kept.ini", folders.kept, kLimit);
    EXPECT_EQ(read.found, c.read);
    EXPECT_EQ(read.file, fromPath(kept));
    if (c.read != KeptRead::Found::Read) {
      EXPECT_EQ(read.bytes, "");
    }

    const KeptWrite write = writeKept("Kept.ini", folders.kept, "AnyJpeg=0\n");
    EXPECT_EQ(write.written, c.replaced);
    EXPECT_EQ(write.file, fromPath(kept));
    // Whatever was planted, the target keeps its bytes.
    EXPECT_EQ(readFile(target), "AnyJpeg=1\n");
    if (c.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
      EXPECT_EQ(readFile(kept), "AnyJpeg=0\n");
    } else {
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(kept)), c.planted != Planted::OthersFile);
    }
    // Nothing went to the user's folder instead.
    EXPECT_FALSE(fs::exists(folders.user));
  }
}

// The user is nobody here; the test, root, owns the start folder and its
// files, and is the one other user whose files count as the user's.
TEST(KeptFile, RootsFilesCountAsTheUsers) {
  if (!isRoot()) GTEST_SKIP() << "needs root to start a process as another user";
  Folders folders;
  writeFile(folders.start / "Kept.ini", "root's");
  fs::permissions(folders.dir.path(), fs::perms::all);
  fs::permissions(folders.start, fs::perms::all);
  const int status = asUser(kOther, [&] {
    const KeptRead read = readKept("Kept.ini", folders.kept, kLimit);
    return read.found == KeptRead::Found::Read && read.bytes == "root's" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);

  // And another user's file, seen from nobody's side, is not.
  writeFile(folders.start / "Other.ini", "someone's");
  ASSERT_EQ(::chown((folders.start / "Other.ini").c_str(), 4242, 4242), 0);
  EXPECT_EQ(asUser(kOther,
                   [&] {
                     return readKept("Other.ini", folders.kept, kLimit).found ==
                                    KeptRead::Found::OthersFile
                                ? 0
                                : 1;
                   }),
            0);
}

TEST(KeptFile, StartFolderTheUserMayNotWriteSendsTheFileToTheUsersFolder) {
  if (!isRoot()) GTEST_SKIP() << "needs root to start a process as another user";
  // The start folder is root's, open for reading only, as a program folder
  // is; the user's settings folder lies in a folder of nobody's.
  Folders folders;
  fs::permissions(folders.dir.path(), fs::perms::all);
  fs::permissions(folders.start, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  const fs::path home = folders.dir / "config";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);

  const int status = asUser(kOther, [&] {
    const KeptWrite write = writeKept("Kept.ini", folders.kept, "first");
    if (!write.written || write.file != fromPath(folders.user / "Kept.ini")) return 1;
    // The next start finds it there, since the start folder holds none.
    const KeptRead read = readKept("Kept.ini", folders.kept, kLimit);
    if (read.found != KeptRead::Found::Read || read.bytes != "first") return 2;
    if (read.file != write.file) return 3;
    return writeKept("Kept.ini", folders.kept, "second").written ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(folders.start / "Kept.ini"));
  EXPECT_EQ(readFile(folders.user / "Kept.ini"), "second");
  EXPECT_EQ(fs::status(folders.user).permissions(), fs::perms::owner_all);
  struct stat info {};
  ASSERT_EQ(::stat((folders.user / "Kept.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOther);

  // A file the start folder holds is used as it always was: its failure is
  // the caller's to report, and the user's folder is not written.
  writeFile(folders.start / "Held.ini", "root's");
  const int held = asUser(kOther, [&] {
    try {
      writeKept("Held.ini", folders.kept, "new");
    } catch (const fs::filesystem_error& failure) {
      return failure.code() == std::errc::permission_denied &&
                     failure.path1() == folders.start / "Held.ini"
                 ? 0
                 : 1;
    }
    return 2;
  });
  EXPECT_EQ(held, 0);
  EXPECT_EQ(readFile(folders.start / "Held.ini"), "root's");
  EXPECT_FALSE(fs::exists(folders.user / "Held.ini"));
}

TEST(KeptFile, FailureOtherThanARefusalIsNotMovedElsewhere) {
  // A start folder that is gone is no folder refusing the file: the failure
  // is told, as it always was.
  Folders folders;
  fs::remove(folders.start);
  try {
    writeKept("Kept.ini", folders.kept, "line");
    ADD_FAILURE() << "writeKept did not throw";
  } catch (const fs::filesystem_error& failure) {
    EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(failure.path1(), folders.start / "Kept.ini");
  }
  EXPECT_FALSE(fs::exists(folders.user));
}

#else

TEST(KeptFile, PlantedEntriesAreNeitherObeyedNorWrittenThrough) {
  GTEST_SKIP() << "links, named pipes and other users' files are told by Unix owners: Linux only";
}

#endif

}  // namespace
}  // namespace mabrel
