// Tests of FileSystemLayer on images the file systems' own tools write
// (mkfs.vfat and mtools, mkfs.ext4 -d, sfdisk) from pictures made here: a
// picture in clusters scattered through the holes deleted files left, a
// deleted picture still found, a tree with links and empty files, MBR and
// GPT disks with a file system in each partition, the unpack limit, damage,
// and the heads each kind bids on.
#include "extract/layers/filesystem_layer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "shell_tools.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::haveTool;
using fixtures::makePicture;
using fixtures::randomBytes;
using fixtures::readFile;
using fixtures::runTool;
using fixtures::shellQuoted;
using fixtures::TempDir;
using fixtures::writeFile;
using testing_support::LayerResult;
using testing_support::openLayer;
using testing_support::sized;
using testing_support::sortedByName;
using testing_support::Yielded;

std::string picture(std::uint32_t seed, std::size_t entropy = 30000) {
  return makePicture({entropy, fixtures::Frame::Baseline, true, seed});
}

std::string q(const fs::path& p) { return shellQuoted(p.string()); }

class FileSystemLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.vfat", "mcopy", "mdel", "mmd", "mkfs.ext4", "sfdisk"}) {
      if (!haveTool(tool)) {
        GTEST_SKIP() << tool << " is not installed (dosfstools, mtools, e2fsprogs, fdisk)";
      }
    }
  }
  // An empty FAT image of `kib` KiB with clusters of one 512-byte sector.
  fs::path fat(const std::string& name, int kib = 2048) {
    const fs::path image = dir / name;
    EXPECT_TRUE(runTool("mkfs.vfat -C -s 1 -n CARD " + q(image) + " " + std::to_string(kib)));
    return image;
  }
  // Copies `bytes` into the FAT image as `path` (its folders made first).
  void copyIn(const fs::path& image, const std::string& path, const std::string& bytes) {
    const fs::path local = dir / "copy.tmp";
    writeFile(local, bytes);
    std::string folder;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folder = path.substr(0, slash);
      runTool("mmd -D s -i " + q(image) + " ::" + shellQuoted(folder));  // there already: fine
    }
    EXPECT_TRUE(runTool("mcopy -i " + q(image) + " " + q(local) + " ::" + shellQuoted(path)));
  }
  LayerResult open(const fs::path& image, std::int64_t limit = -1, bool asStream = false) {
    return openLayer(layer, image.string(), limit, asStream);
  }
  TempDir dir;
  FileSystemLayer layer;
};

// Forty small files, every other one deleted, then a picture copied into the
// holes: its clusters alternate with the files that stayed. The deleted
// files whose clusters the picture took are not read as their own; one
// deleted after it is.
TEST_F(FileSystemLayerTest, AFragmentedPictureOnFatComesWhole) {
  const fs::path image = fat("card.img");
  std::vector<Yielded> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "FILL" + std::to_string(i) + ".BIN";
    const std::string bytes = randomBytes(1024, static_cast<std::uint32_t>(i));
    copyIn(image, name, bytes);
    if (i % 2 == 1) expected.push_back(sized(name, bytes));
  }
  for (int i = 0; i < 40; i += 2) {
    ASSERT_TRUE(runTool("mdel -i " + q(image) + " ::FILL" + std::to_string(i) + ".BIN"));
  }
  const std::string photo = picture(1);
  copyIn(image, "DCIM/100CANON/IMG_0001.JPG", photo);
  expected.push_back(sized("DCIM/100CANON/IMG_0001.JPG", photo));
  // Deleted after the picture was written: its clusters are still free.
  ASSERT_TRUE(runTool("mdel -i " + q(image) + " ::FILL39.BIN"));
  expected.erase(std::find_if(expected.begin(), expected.end(),
                              [](const Yielded& y) { return y.name == "FILL39.BIN"; }));
  const std::string raw = readFile(image);
  ASSERT_EQ(raw.find(photo.substr(0, 4096)), std::string::npos) << "the picture is not scattered";

  const LayerResult result = open(image);
  std::vector<Yielded> live;
  for (const auto& y : result.inner) {
    if (y.name.find("~deleted~") == std::string::npos) live.push_back(y);
  }
  EXPECT_EQ(sortedByName(live), sortedByName(expected));
  // The files deleted before the picture was written lie under it: read
  // as their own, they would hand the picture's clusters out again.
  std::vector<Yielded> deleted;
  for (const auto& y : result.inner) {
    if (y.name.find("~deleted~") != std::string::npos) deleted.push_back(y);
  }
  EXPECT_EQ(deleted, (std::vector<Yielded>{
                         sized("~deleted~/_ILL39.BIN", randomBytes(1024, 39))}));
  // What of a deleted file cannot be had is no fault worth a note.
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
}

TEST_F(FileSystemLayerTest, ADeletedPictureOnFatIsStillFound) {
  const fs::path image = fat("deleted.img");
  const std::string kept = picture(1);
  const std::string gone = picture(2);
  copyIn(image, "DCIM/KEPT.JPG", kept);
  copyIn(image, "DCIM/GONE.JPG", gone);
  ASSERT_TRUE(runTool("mdel -i " + q(image) + " ::DCIM/GONE.JPG"));
  const LayerResult result = open(image);
  EXPECT_EQ(sortedByName(result.inner),
            (std::vector<Yielded>{sized("DCIM/KEPT.JPG", kept), sized("DCIM/~deleted~/_ONE.JPG", gone)}))
      << ::testing::PrintToString(result.inner);
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
}

// The same pictures on each kind of file system its own tools write, one in
// a folder where the tools make folders, one so small that NTFS keeps it in
// its file record.
TEST_F(FileSystemLayerTest, EachKindOfFileSystemGivesItsFiles) {
  const std::string a = picture(1, 90000);
  const std::string b = picture(2);
  const std::string tiny = picture(3, 40);
  const fs::path tree = dir / "kinds";
  fs::create_directories(tree / "DCIM");
  writeFile(tree / "DCIM/IMG_0001.JPG", a);
  writeFile(tree / "b.jpg", b);
  writeFile(tree / "t.jpg", tiny);
  const std::string nested = "DCIM/IMG_0001.JPG";
  struct Case {
    const char* name;
    const char* tool;
    std::string make;  // IMAGE stands for the image, TREE for the folder
    std::string first;  // the name the first picture comes under
    std::string second;
  };
  const Case cases[] = {
      {"FAT12", "mkfs.vfat", "mkfs.vfat -C IMAGE 1024 && mcopy -s -i IMAGE TREE/* ::", nested, "b.jpg"},
      {"FAT32", "mkfs.vfat", "mkfs.vfat -F 32 -C IMAGE 40000 && mcopy -s -i IMAGE TREE/* ::", nested,
       "b.jpg"},
      {"ext2", "mkfs.ext2", "mkfs.ext2 -q -d TREE IMAGE 2M", nested, "b.jpg"},
      {"ext3", "mkfs.ext3", "mkfs.ext3 -q -d TREE IMAGE 4M", nested, "b.jpg"},
      {"NTFS", "ntfscp",
       "truncate -s 8M IMAGE && mkntfs -F -Q -q IMAGE >/dev/null 2>&1 && "
       "ntfscp IMAGE TREE/DCIM/IMG_0001.JPG IMG_0001.JPG && ntfscp IMAGE TREE/b.jpg b.jpg && "
       "ntfscp IMAGE TREE/t.jpg t.jpg",
       "IMG_0001.JPG", "b.jpg"},
      {"ISO 9660 with Joliet", "xorriso", "xorriso -as mkisofs -quiet -J -o IMAGE TREE", nested,
       "b.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!haveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/install-deps.sh installs it)";
      continue;
    }
    const fs::path image = dir / "kind.img";
    fs::remove(image);
    std::string command = c.make;
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"IMAGE", q(image)},
                                      {"TREE", q(tree)}}) {
      for (std::size_t at; (at = command.find(word)) != std::string::npos;) {
        command.replace(at, word.size(), value);
      }
    }
    ASSERT_TRUE(runTool(command));
    EXPECT_GT(layer.bid(readFile(image).substr(0, kLayerHeadBytes)), 0);
    const LayerResult result = open(image);
    EXPECT_EQ(sortedByName(result.inner),
              sortedByName({sized(c.first, a), sized(c.second, b), sized("t.jpg", tiny)}));
    EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
  }
}

// A tree as mkfs.ext4 -d lays it: files in folders, a symbolic link and an
// empty file (neither yielded), a second name of one file (yielded once).
TEST_F(FileSystemLayerTest, TheFilesOfAnExtTreeComeOnceEach) {
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "DCIM/100CANON");
  fs::create_directories(tree / "notes");
  const std::string a = picture(1, 90000);
  const std::string b = picture(2);
  writeFile(tree / "DCIM/100CANON/IMG_0001.JPG", a);
  writeFile(tree / "notes/b.jpg", b);
  writeFile(tree / "empty", "");
  fs::create_symlink("DCIM/100CANON/IMG_0001.JPG", tree / "link.jpg");
  fs::create_hard_link(tree / "notes/b.jpg", tree / "notes/b-again.jpg");
  const fs::path image = dir / "tree.ext4";
  ASSERT_TRUE(runTool("mkfs.ext4 -q -F -b 1024 -d " + q(tree) + " " + q(image) + " 4M"));
  const LayerResult result = open(image);
  std::vector<Yielded> got = sortedByName(result.inner);
  // Which of the two names of b comes depends on the directory's order.
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(result.inner);
  EXPECT_EQ(got[0], sized("DCIM/100CANON/IMG_0001.JPG", a));
  EXPECT_TRUE(got[1].name == "notes/b.jpg" || got[1].name == "notes/b-again.jpg") << got[1].name;
  EXPECT_EQ(got[1].bytes, b);
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
}

// A disk of 12 MiB with a table (MBR or GPT) by sfdisk: FAT in the first
// partition, ext4 in the second, each written into its place.
TEST_F(FileSystemLayerTest, EachPartitionsFilesComeUnderItsNumber) {
  const std::string a = picture(1);
  const std::string b = picture(2);
  const fs::path part1 = fat("p1.img", 4096);
  copyIn(part1, "DCIM/A.JPG", a);
  const fs::path tree = dir / "tree2";
  fs::create_directories(tree);
  writeFile(tree / "b.jpg", b);
  const fs::path part2 = dir / "p2.img";
  ASSERT_TRUE(runTool("mkfs.ext4 -q -F -d " + q(tree) + " " + q(part2) + " 4M"));
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const fs::path disk = dir / (std::string(label) + ".img");
    fs::remove(disk);
    ASSERT_TRUE(runTool("truncate -s 12M " + q(disk)));
    const std::string table = std::string("label: ") + label +
                              "\nstart=2048, size=8192\nstart=12288, size=8192\n";
    writeFile(dir / "table.txt", table);
    ASSERT_TRUE(runTool("sfdisk -q " + q(disk) + " < " + q(dir / "table.txt")));
    {
      std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(2048 * 512);
      out << readFile(part1);
      out.seekp(12288 * 512);
      out << readFile(part2);
    }
    EXPECT_GT(layer.bid(readFile(disk).substr(0, kLayerHeadBytes)), 50);
    const LayerResult result = open(disk);
    EXPECT_EQ(sortedByName(result.inner),
              (std::vector<Yielded>{sized("p1/DCIM/A.JPG", a), sized("p2/b.jpg", b)}));
    EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
  }
}

TEST_F(FileSystemLayerTest, TheUnpackLimitEndsTheReading) {
  const fs::path image = fat("limit.img");
  const std::string a = picture(1);
  const std::string b = picture(2);
  copyIn(image, "A.JPG", a);
  copyIn(image, "B.JPG", b);
  copyIn(image, "C.JPG", picture(3));
  const LayerResult result = open(image, static_cast<std::int64_t>(a.size() + b.size() / 2));
  EXPECT_TRUE(result.limitReached);
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_EQ(result.inner[0], sized("A.JPG", a));
  EXPECT_LT(result.inner[1].bytes.size(), b.size());
  EXPECT_EQ(result.inner[1].bytes, b.substr(0, result.inner[1].bytes.size()));
}

// What The Sleuth Kit reads of a damaged image is a beginning of a file that
// was there; where it cannot read, a note says so.
TEST_F(FileSystemLayerTest, ADamagedImageGivesWhatCanBeReadAndANote) {
  const fs::path image = fat("whole.img");
  const std::string a = picture(1);
  const std::string b = picture(2, 200000);
  copyIn(image, "A.JPG", a);
  copyIn(image, "B.JPG", b);
  const std::string whole = readFile(image);
  const std::size_t inB = whole.find(b.substr(0, 200));
  ASSERT_NE(inB, std::string::npos);
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> whole;  // names of the files that come whole
    bool noted;
  } cases[] = {
      {"cut short in the second picture", whole.substr(0, inB + 50000), {"A.JPG"}, true},
      // Its folders' entries are noise The Sleuth Kit sees are none.
      {"nothing after the boot sector", whole.substr(0, 512) + randomBytes(100000, 3), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path damaged = dir / "damaged.img";
    writeFile(damaged, c.bytes);
    const LayerResult result = open(damaged);
    std::vector<std::string> wholeOut;
    for (const auto& y : result.inner) {
      const std::string& of = y.name == "A.JPG" ? a : b;
      EXPECT_EQ(y.bytes, of.substr(0, y.bytes.size())) << y.name;
      if (y.bytes == of) wholeOut.push_back(y.name);
    }
    EXPECT_EQ(wholeOut, c.whole);
    EXPECT_EQ(!result.notes.empty(), c.noted) << ::testing::PrintToString(result.notes);
  }
}

// The image cut under the layer after the first file, inside the second:
// the second comes as far as the image still holds it, and a note.
TEST_F(FileSystemLayerTest, AnImageCutWhileReadGivesWhatItStillHolds) {
  const fs::path image = fat("cut.img");
  const std::string a = picture(1);
  const std::string b = picture(2);
  copyIn(image, "A.JPG", a);
  copyIn(image, "B.JPG", b);
  const std::size_t inB = readFile(image).find(b.substr(0, 200));
  ASSERT_NE(inB, std::string::npos);
  const LayerResult result = fixtures::openCuttingAfterFirst(layer, image.string(), inB + 1000);
  EXPECT_EQ(result.inner, (std::vector<Yielded>{sized("A.JPG", a),
                                                {"B.JPG", b.substr(0, 1000), -1,
                                                 static_cast<std::int64_t>(b.size())}}));
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
  EXPECT_EQ(result.notes[0].member, "B.JPG");
}

// Where the inode `which` (a path, or <N>) of the ext image lies, by debugfs.
std::int64_t inodeOffset(const fs::path& image, const std::string& which, std::int64_t blockSize) {
  const fs::path script = image.string() + ".sh";
  const fs::path out = image.string() + ".imap";
  writeFile(script, "debugfs -R " + shellQuoted("imap " + which) + " " + q(image) + " > " + q(out));
  EXPECT_TRUE(runTool("sh " + q(script)));
  std::smatch m;
  const std::string said = readFile(out);
  if (!std::regex_search(said, m, std::regex("located at block ([0-9]+), offset 0x([0-9a-f]+)"))) {
    ADD_FAILURE() << said;
    return 0;
  }
  return std::stoll(m[1]) * blockSize + std::stoll(m[2], nullptr, 16);
}

void putLe32(std::string& bytes, std::int64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(at + i)] = static_cast<char>(value >> (8 * i));
}

// The most memory this process has held so far, in KiB.
long peakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What a damaged ext image claims is refused before The Sleuth Kit sizes its
// memory by it (the superblock's block count, the root folder's size, a
// file's inline data): what is not damaged still comes, a note names the
// rest, and reading a 4 MiB image never takes hundreds of megabytes.
TEST_F(FileSystemLayerTest, AnExtImagesHostileClaimsAreRefusedUnread) {
  if (!haveTool("debugfs")) GTEST_SKIP() << "debugfs is not installed (e2fsprogs)";
  const fs::path tree = dir / "claims";
  fs::create_directories(tree);
  const std::string a = picture(1);
  const std::string b = picture(2);
  writeFile(tree / "a.jpg", a);
  writeFile(tree / "b.jpg", b);
  const fs::path image = dir / "claims.ext4";
  ASSERT_TRUE(runTool("mkfs.ext4 -q -F -b 1024 -d " + q(tree) + " " + q(image) + " 4M"));
  const std::string whole = readFile(image);
  const std::int64_t root = inodeOffset(image, "<2>", 1024);
  const std::int64_t file = inodeOffset(image, "/b.jpg", 1024);
  constexpr std::uint32_t kHuge = 1650553967;
  constexpr std::uint32_t kInlineData = 0x10000000;
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<Yielded> inner;
    std::string member;
    std::string reason;
  } cases[] = {
      {"a superblock claiming 4 TiB", [](std::string& i) { putLe32(i, 1024 + 4, 0xFFFFFFFF); }, {},
       "", "the file system claims to be far larger than the image"},
      {"a root folder claiming 1.6 GB", [&](std::string& i) { putLe32(i, root + 4, kHuge); }, {},
       "/", "claims 1650553967 bytes, more than the file system's 4194304"},
      {"a file of inline data claiming 1.6 GB",
       [&](std::string& i) {
         putLe32(i, file + 4, kHuge);
         putLe32(i, file + 32, kInlineData);
       },
       {sized("a.jpg", a)}, "b.jpg", "claims 1650553967 bytes, more than the file system's 4194304"},
      // The Sleuth Kit then takes the descriptors for 32 bytes each.
      {"the same in a file system whose descriptors say no size",
       [&](std::string& i) {
         i[1024 + 0xFE] = 0;
         i[1024 + 0xFF] = 0;
         putLe32(i, file + 4, kHuge);
         putLe32(i, file + 32, kInlineData);
       },
       {sized("a.jpg", a)}, "b.jpg", "claims 1650553967 bytes, more than the file system's 4194304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = whole;
    c.damage(damaged);
    const fs::path path = dir / "damaged.ext4";
    writeFile(path, damaged);
    const long before = peakKib();
    const LayerResult result = open(path);
    EXPECT_LT(peakKib() - before, 256 * 1024);
    EXPECT_EQ(sortedByName(result.inner), c.inner);
    ASSERT_EQ(result.notes.size(), 1u) << ::testing::PrintToString(result.notes);
    EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
    EXPECT_EQ(result.notes[0].member, c.member);
    EXPECT_EQ(result.notes[0].reason, c.reason);
  }
}

TEST_F(FileSystemLayerTest, WithoutAFileNothingIsRead) {
  const fs::path image = fat("nested.img");
  copyIn(image, "A.JPG", picture(1));
  const LayerResult result = open(image, -1, /*asStream=*/true);
  EXPECT_TRUE(result.inner.empty());
  EXPECT_TRUE(result.notes.empty());
}

TEST_F(FileSystemLayerTest, EachKindBidsOnItsOwnHeadAlone) {
  const fs::path fatImage = fat("bid.img");
  const fs::path ext = dir / "bid.ext4";
  ASSERT_TRUE(runTool("mkfs.ext4 -q -F " + q(ext) + " 2M"));
  std::string mbr(1024, '\0');
  mbr[446 + 4] = '\x0C';
  mbr[446 + 8] = '\x00';
  mbr[446 + 9] = '\x08';  // starts at sector 2048
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  std::string badMbr = mbr;
  badMbr[446] = '\x33';  // no status a table has
  std::string ntfs(512, '\0');
  ntfs.replace(3, 8, "NTFS    ");
  std::string iso(kLayerHeadBytes, '\0');
  iso.replace(32769, 5, "CD001");
  const struct {
    const char* name;
    std::string head;
    int bid;
  } cases[] = {
      {"FAT", readFile(fatImage).substr(0, kLayerHeadBytes), 90},
      {"ext4", readFile(ext).substr(0, kLayerHeadBytes), 80},
      {"NTFS", ntfs, 95},
      {"MBR", mbr, 60},
      {"an MBR's signature over a bad entry", badMbr, 0},
      {"ISO 9660", iso, 40},
      {"a picture", picture(1, 40000).substr(0, kLayerHeadBytes), 0},
      {"zeros", std::string(kLayerHeadBytes, '\0'), 0},
      {"short", "\xEB\x3C\x90", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(layer.bid(c.head), c.bid) << c.name;
}

}  // namespace
}  // namespace mabrel
