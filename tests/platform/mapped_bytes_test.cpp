#include "platform/mapped_bytes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::randomBytes;
using fixtures::writeFile;

class MappedBytesTest : public ::testing::Test {
 protected:
  File open(const std::filesystem::path& path) {
    std::error_code error;
    File file = openRegularFile(path.string(), error);
    EXPECT_FALSE(error) << error.message();
    return file;
  }

  fixtures::TempDir dir_;
};

#ifdef _WIN32
// Nothing is mapped on Windows: its readers read the bytes.
TEST_F(MappedBytesTest, MapsNothingOnWindows) {
  writeFile(dir_ / "source", randomBytes(100000, 1));
  const File file = open(dir_ / "source");
  ASSERT_TRUE(file.isOpen());
  EXPECT_FALSE(MappedBytes::map(file, 0, 70000));
  EXPECT_FALSE(mapAt(file, 0, 70000));
}
#else
TEST_F(MappedBytesTest, GivesTheBytesAtAnOffsetThatBeginsNoPage) {
  const std::string bytes = randomBytes(100000, 1);
  writeFile(dir_ / "source", bytes);
  const File file = open(dir_ / "source");
  const MappedBytes mapped = MappedBytes::map(file, 5001, 70000);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped.size(), 70000);
  EXPECT_EQ(std::string(mapped.data(), 70000), bytes.substr(5001, 70000));
  EXPECT_FALSE(mapped.cut());
}

TEST_F(MappedBytesTest, MovingItKeepsTheBytesAndReleasesWhatItReplaces) {
  const std::string bytes = randomBytes(20000, 2);
  writeFile(dir_ / "source", bytes);
  const File file = open(dir_ / "source");
  MappedBytes kept = MappedBytes::map(file, 0, 10000);
  MappedBytes other = MappedBytes::map(file, 10000, 10000);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(other);
  other = std::move(kept);
  EXPECT_FALSE(kept);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::string(other.data(), 10000), bytes.substr(0, 10000));
}

// Another program cuts the file short while its mapping is read: the bytes
// past the new end read as zeros, the mapping says it was cut, and the
// program goes on. A mapping of another file is not told so.
TEST_F(MappedBytesTest, AFileCutShortUnderItsMappingReadsZerosPastItsEnd) {
  const std::string bytes = randomBytes(256 * 1024, 3);
  writeFile(dir_ / "source", bytes);
  writeFile(dir_ / "other", bytes);
  const File file = open(dir_ / "source");
  const File otherFile = open(dir_ / "other");
  const MappedBytes mapped = MappedBytes::map(file, 100, bytes.size() - 100);
  const MappedBytes other = MappedBytes::map(otherFile, 0, bytes.size());
  ASSERT_TRUE(mapped);
  ASSERT_TRUE(other);

  constexpr std::size_t kKept = 70000;  // within a page
  std::filesystem::resize_file(dir_ / "source", kKept);
  const std::string read(mapped.data(), static_cast<std::size_t>(mapped.size()));

  EXPECT_EQ(read.substr(0, kKept - 100), bytes.substr(100, kKept - 100));
  EXPECT_EQ(read.substr(kKept - 100), std::string(bytes.size() - kKept, '\0'));
  EXPECT_TRUE(mapped.cut());
  EXPECT_EQ(std::string(other.data(), bytes.size()), bytes);
  EXPECT_FALSE(other.cut());
}

// The program's own faults are not taken for a cut: a page past the end of
// a file mapped some other way still ends the program.
TEST_F(MappedBytesTest, AFaultOnAPageMappedElsewhereStillEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeFile(dir_ / "source", randomBytes(100000, 4));
  const File file = open(dir_ / "source");
  ASSERT_TRUE(MappedBytes::map(file, 0, 100));  // the watch is in place
#if defined(__SANITIZE_ADDRESS__)
  // The fault goes on to the sanitizer's own handler, which reports it and
  // exits.
  const auto ended = ::testing::ExitedWithCode(1);
  const char* told = "AddressSanitizer: BUS";
#elif defined(__SANITIZE_THREAD__)
  const auto ended = ::testing::ExitedWithCode(66);
  const char* told = "ThreadSanitizer: BUS";
#else
  const auto ended = ::testing::KilledBySignal(SIGBUS);
  const char* told = "";
#endif
  EXPECT_EXIT(
      {
        void* page = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, file.descriptor(), 0);
        if (page == MAP_FAILED) std::_Exit(3);
        std::_Exit(static_cast<const volatile char*>(page)[512 * 1024]);
      },
      ended, told);
}
#endif

}  // namespace
}  // namespace mabrel
