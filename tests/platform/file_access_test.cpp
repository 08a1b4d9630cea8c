// The platform's file access on real files: positioned reads and writes, the
// exclusive create that never goes through an existing name, the kernel copy,
// and what the opened file says it is.
#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/path_text.h"
#include "support/jpeg_fixtures.h"
#include "support/temp_dir.h"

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
  fs::create_symlink(dir / "target", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "link");
  for (const char* name : {"file", "folder", "dangling", "link"}) {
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
#endif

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
