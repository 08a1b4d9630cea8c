// The platform's file access on real files: positioned reads and writes, the
// exclusive create that never goes through an existing name, the kernel copy,
// and what the opened file says it is.
#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::randomBytes;
using fixtures::readFile;
using fixtures::writeFile;

class FileAccessTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return fromPath(dir / name); }

  fixtures::TempDir dir;
  std::error_code error;
};

TEST_F(FileAccessTest, WritesAndReadsAtAnyOffset) {
  const std::string bytes = randomBytes(300000, 3);
  {
    File out = createExclusive(path("f"), error);
    ASSERT_FALSE(error) << error.message();
    // The second half first: the hole before it reads as zeros until filled.
    ASSERT_FALSE(writeAt(out, 150000, bytes.data() + 150000, 150000));
    ASSERT_FALSE(writeAt(out, 0, bytes.data(), 150000));
    ASSERT_FALSE(out.close());
    EXPECT_FALSE(out.isOpen());
  }
  EXPECT_EQ(readFile(dir / "f"), bytes);

  File in = openForReading(path("f"), error);
  ASSERT_FALSE(error);
  std::string got(1000, '\0');
  EXPECT_EQ(readAt(in, 299500, got.data(), 1000, error), 500);  // short only at the end
  EXPECT_FALSE(error);
  EXPECT_EQ(got.substr(0, 500), bytes.substr(299500));
  EXPECT_EQ(readAt(in, 400000, got.data(), 10, error), 0);
  const FileStatus status = statusOf(in, error);
  EXPECT_EQ(status.type, FileType::Regular);
  EXPECT_EQ(status.length, 300000);
}

TEST_F(FileAccessTest, CreateExclusiveNeverTakesAnExistingName) {
  writeFile(dir / "file", "kept");
  fs::create_directory(dir / "folder");
  std::vector<const char*> names = {"file", "folder"};
#ifndef _WIN32
  fs::create_symlink(dir / "target", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "link");
  names.insert(names.end(), {"dangling", "link"});
#endif
  for (const char* name : names) {
    SCOPED_TRACE(name);
    File file = createExclusive(path(name), error);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(error, std::errc::file_exists);
  }
  EXPECT_EQ(readFile(dir / "file"), "kept");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(FileAccessTest, FailuresCarryTheSystemsReason) {
  openForReading(path("gone"), error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  createExclusive(fromPath(dir / "no" / "f"), error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(renameOver(path("gone"), path("f")), std::errc::no_such_file_or_directory);
}

TEST_F(FileAccessTest, RenameOverReplacesAndRemoveQuietlyIgnoresWhatIsGone) {
  writeFile(dir / "new", "new");
  writeFile(dir / "old", std::string(5000, 'o'));
  EXPECT_FALSE(renameOver(path("new"), path("old")));
  EXPECT_EQ(readFile(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  removeQuietly(path("old"));
  removeQuietly(path("old"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

#ifndef _WIN32
TEST_F(FileAccessTest, StatusComesFromTheOpenedFile) {
  File folder = openForReading(fromPath(dir.path()), error);
  ASSERT_FALSE(error);
  EXPECT_EQ(statusOf(folder, error).type, FileType::Directory);
  File device = openForReading("/dev/zero", error);
  ASSERT_FALSE(error);
  EXPECT_EQ(statusOf(device, error).type, FileType::Other);
}

// Only a regular file opens, judged by what was opened; a named pipe without a
// writer is refused at once instead of the open waiting for one.
TEST_F(FileAccessTest, OpenRegularFileRefusesWhatIsNotAFile) {
  writeFile(dir / "file", "bytes");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::error_code expected;
  };
  const Case cases[] = {
      {path("file"), {}},
      {path("link"), {}},
      {path("folder"), std::make_error_code(std::errc::is_a_directory)},
      {path("pipe"), std::make_error_code(std::errc::invalid_argument)},
      {"/dev/zero", std::make_error_code(std::errc::invalid_argument)},
      {path("gone"), std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    File file = openRegularFile(c.path, error);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(file.isOpen(), !c.expected);
    if (file.isOpen()) {
      // Reads wait as usual again once the file is open.
      EXPECT_EQ(::fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK, 0);
      std::string got(5, '\0');
      EXPECT_EQ(readAt(file, 0, got.data(), 5, error), 5);
      EXPECT_EQ(got, "bytes");
    }
  }
}

TEST_F(FileAccessTest, CreateUniqueTakesTheFirstFreeName) {
  writeFile(dir / "a", "kept");
  fs::create_symlink(dir / "nowhere", dir / "b");
  const std::string names[] = {path("a"), path("b"), path("c")};
  std::size_t next = 0;
  std::string chosen;
  File file = createUnique([&] { return names[next++]; }, chosen, error);
  EXPECT_FALSE(error);
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(chosen, path("c"));
  EXPECT_EQ(readFile(dir / "a"), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A name generator that only gives taken names is given up on.
  int tries = 0;
  File none = createUnique(
      [&] {
        ++tries;
        return path("a");
      },
      chosen, error);
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_FALSE(none.isOpen());
  EXPECT_EQ(tries, 100);
}

// Whether an older file may be replaced: by the system's rules for a user,
// by the file's write permissions for root.
TEST_F(FileAccessTest, CheckReplaceableFollowsTheWritePermissions) {
  using P = fs::perms;
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_FALSE(checkReplaceable(path("gone")));
  EXPECT_FALSE(checkReplaceable(path("folder")));
  EXPECT_FALSE(checkReplaceable(path("file")));
  fs::permissions(dir / "file", P::owner_read | P::group_read);
  EXPECT_EQ(checkReplaceable(path("file")), std::errc::permission_denied);
  // Renaming over the link replaces the link, not the file it names.
  EXPECT_FALSE(checkReplaceable(path("link")));
  fs::permissions(dir / "file", P::group_write);
  EXPECT_EQ(
      checkReplaceable(path("file")),
      ::geteuid() == 0 ? std::error_code() : std::make_error_code(std::errc::permission_denied));
}

// Links the running user made are theirs; only root can make one for another
// user here, so that half needs root.
TEST_F(FileAccessTest, IsOtherUsersLinkLooksAtTheLinksOwner) {
  writeFile(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "mine");
  EXPECT_FALSE(isOtherUsersLink(path("mine")));
  EXPECT_FALSE(isOtherUsersLink(path("file")));
  EXPECT_FALSE(isOtherUsersLink(path("gone")));
  if (::geteuid() != 0) GTEST_SKIP() << "cannot give a link to another user";
  fs::create_symlink(dir / "file", dir / "theirs");
  ASSERT_EQ(::lchown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(isOtherUsersLink(path("theirs")));
  ASSERT_EQ(::chown((dir / "file").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(isOtherUsersLink(path("file")));  // another user's file, but no link
}

// What stands where a subfolder goes, as the running user finds it; another
// user's folders and links are the command-line tests' (they need root).
TEST_F(FileAccessTest, OpenSubfolderTakesOnlyAFolderOrTheUsersLinkToOne) {
  fs::create_directory(dir / "folder");
  writeFile(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "file", dir / "linkToFile");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const Folder parent = openFolder(fromPath(dir.path()), error);
  ASSERT_FALSE(error) << error.message();
  const struct {
    const char* name;
    bool create;
    bool opened;
    bool created;
    SubfolderProblem problem;
    std::errc failure;  // std::errc() for none
  } cases[] = {
      {"new", false, false, false, SubfolderProblem::None, std::errc()},
      {"new", true, true, true, SubfolderProblem::None, std::errc()},
      {"folder", true, true, false, SubfolderProblem::None, std::errc()},
      {"link", false, true, false, SubfolderProblem::None, std::errc()},
      {"file", true, false, false, SubfolderProblem::NotAFolder, std::errc()},
      {"linkToFile", false, false, false, SubfolderProblem::NotAFolder, std::errc()},
      {"pipe", false, false, false, SubfolderProblem::NotAFolder, std::errc()},
      {"dangling", true, false, false, SubfolderProblem::None,
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", made when missing" : ""));
    bool created = true;
    SubfolderProblem problem = SubfolderProblem::OtherUsersLink;
    const Folder opened = openSubfolder(parent, c.name, c.create, created, problem, error);
    EXPECT_EQ(opened.isOpen(), c.opened);
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(problem, c.problem);
    if (c.failure == std::errc()) {
      EXPECT_FALSE(error) << error.message();
    } else {
      EXPECT_EQ(error, c.failure) << error.message();
    }
    if (opened.isOpen()) EXPECT_EQ(opened.path(), path(c.name) + "/");
  }
}

// Files are made in the folder that was opened, even once its name has gone
// to another folder or a link.
TEST_F(FileAccessTest, FilesGoIntoTheOpenedFolderWhateverItsNameHoldsNow) {
  fs::create_directory(dir / "photos");
  fs::create_directory(dir / "elsewhere");
  const Folder parent = openFolder(fromPath(dir.path()), error);
  bool created = false;
  SubfolderProblem problem = SubfolderProblem::None;
  const Folder folder = openSubfolder(parent, "photos", false, created, problem, error);
  ASSERT_TRUE(folder.isOpen()) << error.message();
  fs::rename(dir / "photos", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "photos");

  std::string chosen;
  File made = createUniqueIn(folder, [] { return std::string(".a.jpg.1-000000000000.part"); },
                             chosen, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(writeAt(made, 0, "abc", 3));
  made.close();
  EXPECT_FALSE(renameIn(folder, chosen, "a.jpg"));
  EXPECT_FALSE(checkReplaceableIn(folder, "a.jpg"));

  EXPECT_EQ(readFile(dir / "moved" / "a.jpg"), "abc");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  removeQuietlyIn(folder, "a.jpg");
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

#endif

// A file made without a name shows in the folder only once named, holding
// what was written; a name taken stays as it was; one never named leaves
// nothing. Where the system makes no such file, it says so.
TEST_F(FileAccessTest, AnUnnamedFileAppearsOnlyWhenNamed) {
  writeFile(dir / "taken.jpg", "old");
  const Folder folder = openFolder(withSeparator(fromPath(dir.path())), error);
  ASSERT_TRUE(folder.isOpen()) << error.message();
  File made = createUnnamedIn(folder, error);
#ifdef _WIN32
  EXPECT_EQ(error, std::errc::operation_not_supported);
  EXPECT_FALSE(made.isOpen());
#else
  if (error == std::errc::operation_not_supported) {
    GTEST_SKIP() << "the temporary folder's file system makes no unnamed files";
  }
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(writeAt(made, 0, "abc", 3));
  EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"taken.jpg"});
  EXPECT_EQ(nameIn(folder, made, "taken.jpg"), std::errc::file_exists);
  EXPECT_EQ(readFile(dir / "taken.jpg"), "old");
  EXPECT_FALSE(nameIn(folder, made, "a.jpg"));
  EXPECT_FALSE(made.close());
  EXPECT_EQ(readFile(dir / "a.jpg"), "abc");

  File dropped = createUnnamedIn(folder, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(writeAt(dropped, 0, "never named", 11));
  dropped.close();
  EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"a.jpg", "taken.jpg"}));
#endif
}

TEST_F(FileAccessTest, KernelCopyCopiesOrLeavesItToTheCaller) {
  const std::string bytes = randomBytes(200000, 9);
  writeFile(dir / "in", bytes);
  File in = openForReading(path("in"), error);
  File out = createExclusive(path("out"), error);
  ASSERT_FALSE(error);
  std::int64_t done = 0;
  while (done < 100000) {
    const std::int64_t got = kernelCopy(in, 4096 + done, out, done, 100000 - done, error);
    ASSERT_FALSE(error) << error.message();
    if (got == 0) break;  // no such copy here: the caller copies the rest
    done += got;
  }
  if (done > 0) {
    ASSERT_EQ(done, 100000);
    out.close();
    EXPECT_EQ(readFile(dir / "out"), bytes.substr(4096, 100000));
  }
}

}  // namespace
}  // namespace mabrel
