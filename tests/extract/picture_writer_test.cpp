// PictureWriter through both of its copy paths: byte-exact ranges of any
// size and offset, whole replacement, and failures that leave nothing behind,
// a full disk included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// (after windows.h, which it needs)
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "extract/picture_writer.h"
#include "platform/path_text.h"
#include "testing/faulty_file_system.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/test_disk.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::randomBytes;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;

// How a picture's file comes to its name: made without one and named once
// whole, or (where the folder's file system makes no such file, and on
// Windows) made under a temporary name and renamed.
enum class Naming { Unnamed, Temporary };

class PictureWriterTest : public ::testing::TestWithParam<std::tuple<CopyMethod, Naming>> {
 protected:
  PictureWriterTest() {
    if (std::get<1>(GetParam()) == Naming::Temporary) {
      noUnnamedFiles.refuseUnnamedFiles();
      override.emplace(noUnnamedFiles);
    }
  }
  std::string path(const char* name) const { return fromPath(dir / name); }

  testing::FaultyFileSystem noUnnamedFiles;
  std::optional<FileSystemOverride> override;
  fixtures::TempDir dir;
  PictureWriter writer{std::get<0>(GetParam())};
};

TEST_P(PictureWriterTest, CopiesRangesAcrossBlockBoundaries) {
  const std::int64_t block = PictureWriter::kBlockSize;
  const std::string bytes = randomBytes(static_cast<std::size_t>(3 * block + 5000), 11);
  writeFile(dir / "source", bytes);
  struct Range {
    std::int64_t offset, length;
  };
  for (const Range r : {Range{0, 1}, Range{777, block}, Range{777, 2 * block + 1},
                        Range{3, 3 * block + 4997}, Range{123, 0}}) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    writer.write(path("source"), r.offset, r.length, path("out.jpg"));
    EXPECT_TRUE(fileHolds(dir / "out.jpg", bytes.substr(static_cast<std::size_t>(r.offset),
                                                        static_cast<std::size_t>(r.length))));
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.jpg", "source"}));
}

TEST_P(PictureWriterTest, ReplacesALongerFileWholly) {
  writeFile(dir / "source", "0123456789");
  writeFile(dir / "out.jpg", std::string(100000, 'x'));
  writer.write(path("source"), 2, 5, path("out.jpg"));
  EXPECT_TRUE(fileHolds(dir / "out.jpg", "23456"));
}

TEST_P(PictureWriterTest, ShortSourceIsAFailureAndTheOlderFileStays) {
  writeFile(dir / "source", randomBytes(5000, 2));
  writeFile(dir / "out.jpg", "older");
  try {
    writer.write(path("source"), 1000, 4001, path("out.jpg"));
    FAIL() << "a read past the end was taken as a picture";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(failure.side(), CopyFailure::Side::Read);
    EXPECT_TRUE(failure.shortRead());
  }
  EXPECT_TRUE(fileHolds(dir / "out.jpg", "older"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.jpg", "source"}));
}

TEST_P(PictureWriterTest, MissingSourceCreatesNothing) {
  try {
    writer.write(path("gone"), 0, 10, path("out.jpg"));
    FAIL() << "no failure for a missing source";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(failure.side(), CopyFailure::Side::Read);
    EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_P(PictureWriterTest, MissingFolderIsAWriteFailure) {
  writeFile(dir / "source", "0123456789");
  try {
    writer.write(path("source"), 0, 10, fromPath(dir / "no" / "out.jpg"));
    FAIL() << "no failure for a missing folder";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(failure.side(), CopyFailure::Side::Write);
    EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
  }
}

// A file of the picture's name that its user made read-only stays as it was:
// the write fails as writing it would have. Run as root, the file's write
// permissions decide (root could write it, but someone protected it). A file
// with any write permission is replaced.
TEST_P(PictureWriterTest, ProtectedFileStaysAsItWas) {
  using P = fs::perms;
  struct Case {
    const char* label;
    P perms;
    bool kept;
  };
  const Case cases[] = {
      {"read-only", P::owner_read | P::group_read | P::others_read, true},
      {"no permissions", P::none, true},
      {"owner may write", P::owner_read | P::owner_write | P::group_read, false},
  };
  writeFile(dir / "source", "0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir / "out.jpg", "older");
    fs::permissions(dir / "out.jpg", c.perms);
    try {
      writer.write(path("source"), 2, 5, path("out.jpg"));
      EXPECT_FALSE(c.kept) << "a protected file was replaced";
    } catch (const CopyFailure& failure) {
      EXPECT_TRUE(c.kept) << failure.what();
      EXPECT_EQ(failure.side(), CopyFailure::Side::Write);
      EXPECT_EQ(failure.code(), std::errc::permission_denied);
    }
    fs::permissions(dir / "out.jpg", P::owner_all);
    EXPECT_TRUE(fileHolds(dir / "out.jpg", c.kept ? "older" : "23456"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.jpg", "source"}));
    fs::remove(dir / "out.jpg");
  }
}

#ifndef _WIN32
// The source is opened again by name for the copy: a named pipe or a device
// standing there now is refused at once, without waiting in the open.
TEST_P(PictureWriterTest, SourceThatIsNotARegularFileIsARefusedRead) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const std::string& source : {path("pipe"), std::string("/dev/zero")}) {
    SCOPED_TRACE(source);
    try {
      writer.write(source, 0, 10, path("out.jpg"));
      FAIL() << "copied from something that is not a file";
    } catch (const CopyFailure& failure) {
      EXPECT_EQ(failure.side(), CopyFailure::Side::Read);
      EXPECT_EQ(failure.code(), std::errc::invalid_argument);
    }
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"pipe"});
}
#endif

// A picture beyond 4 GiB in a sparse source: offsets are 64-bit all the way.
TEST_P(PictureWriterTest, PictureBeyondFourGibibytes) {
  const std::int64_t offset = (std::int64_t{5} << 30) + 12345;
  const std::string bytes = randomBytes(70000, 5);
  {
    std::ofstream out(dir / "source", std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << "this file system takes no sparse file of 5 GiB";
  }
  writer.write(path("source"), offset, static_cast<std::int64_t>(bytes.size()), path("out.jpg"));
  EXPECT_TRUE(fileHolds(dir / "out.jpg", bytes));
}

// A picture much larger than the block needs no more memory than the block:
// the process's peak resident size (peak working set on Windows) hardly grows
// while 96 MiB are copied.
TEST_P(PictureWriterTest, MemoryStaysBoundedForALargePicture) {
  const std::int64_t size = std::int64_t{96} << 20;
  writeFile(dir / "source", "");
  fs::resize_file(dir / "source", static_cast<std::uintmax_t>(size));
  const auto peak = [] {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
#endif
  };
  const std::int64_t before = peak();
  writer.write(path("source"), 0, size, path("out.jpg"));
  EXPECT_LT(peak() - before, std::int64_t{16} << 20);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "out.jpg")), size);
}

// A draft copies a picture before its length is known. Whatever happens to
// it, write() leaves exactly what it would have left without it: the picture
// whole, or the same failure, and never a temporary file.
TEST_P(PictureWriterTest, DraftsEndAsWriteWouldHaveEnded) {
  const std::int64_t step = PictureWriter::kDraftStep;
  const std::string bytes = randomBytes(static_cast<std::size_t>(4 * step + 777), 21);
  const std::int64_t offset = 4096;  // page-aligned, so the kernel's copy is tried too
  const std::int64_t length = 3 * step + 500;
  struct Case {
    const char* label;
    // What happens between the draft's start and write(): `grow` copies up
    // to a file offset.
    std::function<void(PictureWriter&, const std::function<void(std::int64_t)>& grow)> meanwhile;
    std::string written;     // the picture write() is given: "out.jpg" is the drafted one
    std::int64_t writeFrom;  // its offset
    bool sourceGone;         // the source is removed before write()
  };
  const Case cases[] = {
      {"grown in steps",
       [&](PictureWriter&, const auto& grow) {
         grow(offset + step + 10);
         grow(offset + 2 * step);
         grow(offset + 2 * step + 5);
       },
       "out.jpg", offset, false},
      {"grown to the end", [&](PictureWriter&, const auto& grow) { grow(offset + length); },
       "out.jpg", offset, false},
      {"never grown", [](PictureWriter&, const auto&) {}, "out.jpg", offset, false},
      {"another picture comes", [&](PictureWriter&, const auto& grow) { grow(offset + 2 * step); },
       "other.jpg", offset + 100, false},
      {"same name, another offset",
       [&](PictureWriter&, const auto& grow) { grow(offset + 2 * step); }, "out.jpg", offset + 1,
       false},
      {"dropped",
       [&](PictureWriter& w, const auto& grow) {
         grow(offset + 2 * step);
         w.dropDraft();
       },
       "out.jpg", offset, false},
      {"source gone while drafting",
       [&](PictureWriter&, const auto& grow) {
         grow(offset + step);
         fs::remove(dir / "source");
         grow(offset + 2 * step);
       },
       "out.jpg", offset, true},
      {"source cut short while drafting",
       [&](PictureWriter&, const auto& grow) {
         fs::resize_file(dir / "source", static_cast<std::uintmax_t>(offset + step + 3));
         grow(offset + 2 * step);
       },
       "out.jpg", offset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir / "source", bytes);
    writer.beginDraft(path("source"), offset, path("out.jpg"));
    c.meanwhile(writer, [&](std::int64_t end) { writer.growDraft(end); });
    const bool cut = fs::exists(dir / "source") && fs::file_size(dir / "source") < bytes.size();
    const std::string target = path(c.written.c_str());
    try {
      writer.write(path("source"), c.writeFrom, length, target);
      EXPECT_FALSE(c.sourceGone || cut) << "written from a source that is not whole";
      EXPECT_TRUE(fileHolds(dir / c.written, bytes.substr(static_cast<std::size_t>(c.writeFrom),
                                                          static_cast<std::size_t>(length))));
    } catch (const CopyFailure& failure) {
      ASSERT_TRUE(c.sourceGone || cut) << failure.what();
      EXPECT_EQ(failure.side(), CopyFailure::Side::Read);
      if (c.sourceGone) {
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
      } else {
        EXPECT_TRUE(failure.shortRead());
      }
    }
    // Nothing but the source and the picture written, if any.
    std::vector<std::string> expected;
    if (!c.sourceGone && !cut) expected.push_back(c.written);
    if (!c.sourceGone) expected.push_back("source");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
    for (const char* name : {"out.jpg", "other.jpg", "source"}) fs::remove(dir / name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PictureWriterTest,
    ::testing::Combine(::testing::Values(CopyMethod::Auto, CopyMethod::Blocks),
                       ::testing::Values(Naming::Unnamed, Naming::Temporary)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == CopyMethod::Auto ? "Auto_" : "Blocks_") +
             (std::get<1>(info.param) == Naming::Unnamed ? "Unnamed" : "Temporary");
    });

// The names a run removes as stale temporary files when their writer is
// gone: only the writer's own pattern, never a name a user might have made.
TEST(PictureWriterNames, TemporaryFilesAreKnownByTheirWholePattern) {
  const struct {
    const char* name;
    long writer;  // 0: not a temporary file of the writer
  } cases[] = {
      {".photos_001.jpg.4321-0123456789ab.part", 4321},
      {".写真_001.jpg.7-fedcba987654.part", 7},
      {".n.999999999-000000000000.part", 999999999},
      {"photos_001.jpg.4321-0123456789ab.part", 0},    // not hidden
      {".photos_001.jpg.4321-0123456789AB.part", 0},   // not the writer's digits
      {".photos_001.jpg.4321-0123456789a.part", 0},    // eleven of them
      {".photos_001.jpg.0123456789ab.part", 0},        // no process id
      {".photos_001.jpg.-0123456789ab.part", 0},
      {".photos_001.jpg.43x1-0123456789ab.part", 0},
      {".photos_001.jpg.1234567890-0123456789ab.part", 0},  // no such process id
      {".4321-0123456789ab.part", 0},                  // no picture's name
      {".photos_001.jpg.4321-0123456789ab.part~", 0},
      {".photos_001.jpg.4321-0123456789ab.tmp", 0},
      {".part", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PictureWriter::writerOfTemporary(c.name), c.writer);
    EXPECT_EQ(PictureWriter::isTemporaryName(c.name), c.writer != 0);
  }
}

// The temporary file a write makes is of that pattern and names this process,
// also when the picture's name is as long as names get.
TEST(PictureWriterNames, WritesMakeTemporaryFilesOfThePattern) {
  fixtures::TempDir dir;
  const std::string bytes = randomBytes(5000, 3);
  writeFile(dir / "source", bytes);
  for (const std::string& name : {std::string("a.jpg"), std::string(255, 'n')}) {
    SCOPED_TRACE(name.size());
    PictureWriter writer;
    const std::string target = fromPath(dir / name);
    writer.beginDraft(fromPath(dir / "source"), 0, target);
    std::vector<std::string> temporaries;
    for (const std::string& entry : entries(dir.path())) {
      if (entry != "source") temporaries.push_back(entry);
    }
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(PictureWriter::writerOfTemporary(temporaries[0]), currentProcessId())
        << temporaries[0];
    writer.write(fromPath(dir / "source"), 0, 5000, target);
    EXPECT_TRUE(fileHolds(dir / name, bytes));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{name, "source"}));
    fs::remove(dir / name);
  }
}

// The writer on a full disk, with each copy method, on both disks.
class PictureWriterDiskTest
    : public ::testing::TestWithParam<std::tuple<CopyMethod, testing::DiskKind>> {
 protected:
  testing::DiskKind kind() const { return std::get<1>(GetParam()); }
  std::string path(const char* name) const { return fromPath(dir / name); }

  fixtures::TempDir dir;
  PictureWriter writer{std::get<0>(GetParam())};
};

// A full disk: the destination is a tiny tmpfs, or the faulty file system's
// disk of that size.
TEST_P(PictureWriterDiskTest, FullDiskFailsOnTheWriteSideAndCleansUp) {
  testing::TestDisk tiny(kind(), dir / "disk", "64k");
  if (!tiny.ready()) GTEST_SKIP() << tiny.reason();
  fixtures::PictureSpec recipe;
  recipe.entropyBytes = 300000;
  recipe.seed = 4;
  const std::string big = fixtures::makePicture(recipe);
  writeFile(dir / "source", big);
  try {
    writer.write(path("source"), 0, static_cast<std::int64_t>(big.size()),
                 fromPath(dir / "disk" / "big.jpg"));
    FAIL() << "the picture fitted on a 64 KiB disk";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(failure.side(), CopyFailure::Side::Write);
    EXPECT_EQ(failure.code(), std::errc::no_space_on_device);
  }
  EXPECT_TRUE(fs::is_empty(dir / "disk"));
}

// A draft on a disk too small for the picture stops quietly; write() then
// fails as it would have, and the disk is left empty.
TEST_P(PictureWriterDiskTest, DraftOnAFullDiskFailsOnlyInWrite) {
  testing::TestDisk tiny(kind(), dir / "disk", "1m");
  if (!tiny.ready()) GTEST_SKIP() << tiny.reason();
  const std::int64_t step = PictureWriter::kDraftStep;
  const std::string bytes = randomBytes(static_cast<std::size_t>(3 * step), 22);
  writeFile(dir / "source", bytes);
  const std::string target = fromPath(dir / "disk" / "big.jpg");
  writer.beginDraft(path("source"), 0, target);
  writer.growDraft(2 * step);
  try {
    writer.write(path("source"), 0, 3 * step, target);
    FAIL() << "3 MiB fitted on a 1 MiB disk";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(failure.side(), CopyFailure::Side::Write);
    EXPECT_EQ(failure.code(), std::errc::no_space_on_device);
  }
  EXPECT_TRUE(fs::is_empty(dir / "disk"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PictureWriterDiskTest,
                         ::testing::Combine(::testing::Values(CopyMethod::Auto, CopyMethod::Blocks),
                                            ::testing::Values(testing::DiskKind::Tmpfs,
                                                              testing::DiskKind::Fake)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == CopyMethod::Auto
                                                  ? "Auto_"
                                                  : "Blocks_") +
                                  testing::diskName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace mabrel
