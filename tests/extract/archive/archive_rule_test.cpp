// Tests of ArchiveReader and ArchiveRule on archives made here: every format
// with pictures in it, stored zips whose pictures the source's own scan
// finds too, nesting, damage, encryption, a bomb, and sources that are no
// archive.
#include "extract/archive/archive_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "platform/ansi_text.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Kind;
using fixtures::makeArchive;
using fixtures::Member;

struct Picture {
  std::int64_t number;
  std::string member;  // "" for the source's own bytes
  std::int64_t offset;
  std::string bytes;
  bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Picture& p) {
  return out << "{" << p.number << ", '" << p.member << "', " << p.offset << ", " << p.bytes.size()
             << " bytes}";
}

class Host final : public ScanHost {
 public:
  explicit Host(std::string source) : source_(std::move(source)) {}
  // The source's own incomplete pictures, as "@offset".
  void incompleteFound(std::int64_t start) override {
    incomplete.push_back("@" + std::to_string(start));
  }
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    pictures.push_back(
        {number, "", start,
         source_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length))});
  }
  void streamImageFound(const StreamPicture& p) override {
    pictures.push_back({p.number, std::string(p.member), p.offset,
                        std::string(p.bytes.first) + std::string(p.bytes.second)});
  }
  void progress(std::int64_t value) override {
    EXPECT_GE(value, last);
    EXPECT_LE(value, static_cast<std::int64_t>(source_.size()));
    last = value;
  }
  void pumpEvents() override {}

  std::vector<Picture> pictures;
  std::vector<std::string> incomplete;
  std::int64_t last = 0;

 private:
  std::string source_;
};

struct Scanned {
  ArchiveRuleReport report;
  std::vector<Picture> pictures;
  std::vector<std::string> incomplete;  // "member@offset", own ones first
};

// `name` is UTF-8.
Scanned scan(const std::string& bytes, ArchiveLimits limits = {},
             const std::string& name = "source.bin") {
  fixtures::TempDir dir;
  const auto path = dir / toPath(name);
  fixtures::writeFile(path, bytes);
  Host host(bytes);
  Scanned out;
  out.report = ArchiveRule(limits).scan(
      fromPath(path), static_cast<std::int64_t>(bytes.size()), host,
      [&](std::string_view member, std::int64_t offset) {
        out.incomplete.push_back(std::string(member) + "@" + std::to_string(offset));
      });
  EXPECT_EQ(host.last, static_cast<std::int64_t>(bytes.size()));
  out.pictures = host.pictures;
  out.incomplete.insert(out.incomplete.begin(), host.incomplete.begin(), host.incomplete.end());
  return out;
}

std::vector<std::string> bytesOf(const std::vector<Picture>& pictures) {
  std::vector<std::string> out;
  for (const Picture& p : pictures) out.push_back(p.bytes);
  return out;
}

// Pictures whose entropy-coded data compresses, as real pictures' does a
// little: the fixtures' pseudo-random data would be deflated into stored
// blocks, leaving the pictures whole in the archive's bytes.
std::string compressible(unsigned char frame, int scans, std::size_t bytes, char fill) {
  std::string p = "\xFF\xD8" + fixtures::jfifSegment() + fixtures::frameHeader(frame, 8, 3);
  for (int i = 0; i < scans; ++i) {
    p += fixtures::scanHeader(3, 0, 63) + std::string(bytes, static_cast<char>(fill + i));
  }
  return p + "\xFF\xD9";
}

const std::string kA = compressible(0xC0, 1, 3000, 'a');
const std::string kB = compressible(0xC2, 3, 2000, 'k');
const std::string kC = fixtures::insertAfterSoi(
    compressible(0xC0, 1, 4000, 'A'), fixtures::exifSegment(compressible(0xC0, 1, 300, 'Q')));

TEST(ArchiveRuleFormats, EveryFormatGivesItsPicturesOnceInOrder) {
  const std::vector<Member> members = {
      {"pictures/a.jpg", kA},
      {"notes.txt", "no pictures here"},
      {"b.jpg", kB},
      {"deep/er/c.jpg", fixtures::randomBytes(100, 5) + kC + "tail"}};
  for (const auto& [kind, name] : fixtures::kKinds) {
    SCOPED_TRACE(name);
    const std::string archive = makeArchive(kind, members);
    const Scanned out = scan(archive, {}, "source.bin");
    EXPECT_TRUE(out.report.archive);
    EXPECT_TRUE(out.report.archives.stopped.empty());
    EXPECT_TRUE(out.report.archives.unreadable.empty());
    if (kind == Kind::Gzip || kind == Kind::Xz) {
      // A stream holds its one member, named after the source.
      ASSERT_EQ(out.pictures.size(), 1u);
      EXPECT_EQ(out.pictures[0], (Picture{1, "source.bin", 0, kA}));
      continue;
    }
    // Each picture is there once, in the archive's order: from the source's
    // own bytes where the archive stores them byte for byte (and no member
    // gives them again), else from the members. (Compressed bytes may hold
    // a small structure of their own that the own scan takes.)
    const bool stored =
        kind == Kind::ZipStored || kind == Kind::Tar || kind == Kind::Cpio || kind == Kind::Iso9660;
    std::vector<Picture> ours;
    for (const Picture& p : out.pictures) {
      if (p.bytes == kA || p.bytes == kB || p.bytes == kC) ours.push_back(p);
    }
    EXPECT_EQ(bytesOf(ours), (std::vector<std::string>{kA, kB, kC}));
    for (std::size_t i = 0; i < out.pictures.size(); ++i) {
      EXPECT_EQ(out.pictures[i].number, static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(out.report.duplicates, stored ? 3 : 0);
    EXPECT_EQ(out.report.memberPictures, stored ? 0 : 3);
    if (!stored) {
      ASSERT_EQ(ours.size(), 3u);
      EXPECT_EQ(ours[0].member, "pictures/a.jpg");
      EXPECT_EQ(ours[2].member, "deep/er/c.jpg");
      EXPECT_EQ(ours[2].offset, 100);
    }
  }
}

TEST(ArchiveRuleFormats, AnOfficeDocumentsMediaAndThumbnailAreFound) {
  const std::string docx =
      makeArchive(Kind::ZipDeflated, {{"[Content_Types].xml", "<Types/>"},
                                      {"word/document.xml", std::string(5000, 'x')},
                                      {"word/media/image1.jpeg", kA},
                                      {"word/media/image2.jpeg", kB},
                                      {"docProps/thumbnail.jpeg", kC}});
  const Scanned out = scan(docx, {}, "report.docx");
  EXPECT_EQ(out.pictures, (std::vector<Picture>{{1, "word/media/image1.jpeg", 0, kA},
                                                {2, "word/media/image2.jpeg", 0, kB},
                                                {3, "docProps/thumbnail.jpeg", 0, kC}}));
}

TEST(ArchiveRuleNesting, ArchivesInsideArchivesAreReadToTheLevelLimit) {
  const std::string inner = makeArchive(Kind::ZipDeflated, {{"c.jpg", kC}});
  const std::string middle = makeArchive(Kind::TarGz, {{"b.jpg", kB}, {"in/inner.zip", inner}});
  const std::string outer =
      makeArchive(Kind::ZipDeflated, {{"a.jpg", kA}, {"middle.tar.gz", middle}});
  const std::string source = makeArchive(Kind::SevenZip, {{"outer.zip", outer}});
  const Scanned all = scan(source);
  EXPECT_EQ(all.pictures,
            (std::vector<Picture>{{1, "outer.zip/a.jpg", 0, kA},
                                  {2, "outer.zip/middle.tar.gz/b.jpg", 0, kB},
                                  {3, "outer.zip/middle.tar.gz/in/inner.zip/c.jpg", 0, kC}}));
  // Three levels (the source, outer.zip, middle.tar.gz): inner.zip is one
  // more member, whose deflated bytes hold no picture.
  const Scanned three = scan(source, {.maxUnpacked = -1, .maxLevels = 3});
  EXPECT_EQ(bytesOf(three.pictures), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(three.report.archives.members, 3);
}

TEST(ArchiveRuleNames, MembersAreNamedInUtf8FromWhatTheArchiveHolds) {
  const std::string name = "写真/赤.jpg";
  // The same name in code page 932, as archives made on a Japanese Windows
  // hold it.
  const std::string cp932 = "\x8E\xCA\x90\x5E/\x90\xD4.jpg";
  // Names not marked as any character set are read as the system reads
  // names: on Windows in its ANSI code page (932 for the Windows tests),
  // elsewhere as the bytes they are.
  const std::string unmarked = textFromStored(cp932).value_or("?");
  struct Case {
    const char* label;
    Kind kind;
    fixtures::Names names;
    std::string stored;
    std::string read;
  };
  const Case cases[] = {
      {"zip, UTF-8 flag", Kind::ZipDeflated, fixtures::Names::Utf8, name, name},
      {"zip, code page 932", Kind::ZipDeflated, fixtures::Names::Bytes, cp932, unmarked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = makeArchive(c.kind, {{c.stored, kA}}, c.names);
    const Scanned out = scan(archive);
    std::vector<std::string> members;
    for (const Picture& p : out.pictures) members.push_back(p.member);
    EXPECT_EQ(members, std::vector<std::string>{c.read});
  }
}

TEST(ArchiveRuleDamage, ATruncatedArchiveGivesWhatComesBeforeTheCut) {
  const std::string zip = makeArchive(
      Kind::ZipDeflated, {{"a.jpg", kA}, {"b.jpg", kB}, {"c.jpg", kC}, {"d.jpg", kA + "d"}});
  // Cut inside c.jpg's data; a stored picture behind the cut is still found
  // by the source's own scan.
  const std::size_t cut = zip.find("c.jpg") + 20;
  const std::string stored = compressible(0xC0, 1, 500, 'z');
  const std::string source = zip.substr(0, cut) + stored + "end";
  const Scanned out = scan(source);
  EXPECT_EQ(out.pictures, (std::vector<Picture>{{1, "", static_cast<std::int64_t>(cut), stored},
                                                {2, "a.jpg", 0, kA},
                                                {3, "b.jpg", 0, kB}}));
  const auto& r = out.report.archives;
  ASSERT_FALSE(r.unreadable.empty());
  EXPECT_EQ(r.unreadable[0].member, "c.jpg");
  EXPECT_LE(r.stopped.size(), 1u);
}

TEST(ArchiveRuleDamage, ACorruptMemberIsNamedWithWhatCameBefore) {
  std::string zip = makeArchive(Kind::ZipDeflated, {{"a.jpg", kA}, {"b.jpg", kB}, {"c.jpg", kC}});
  const std::size_t b = zip.find("b.jpg");
  for (std::size_t i = b + 60; i < b + 200; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  const Scanned out = scan(zip);
  const auto& r = out.report.archives;
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_EQ(r.unreadable[0].member, "b.jpg");
  EXPECT_NE(r.unreadable[0].reason, "");
  // libarchive gives up on the archive there.
  ASSERT_EQ(r.stopped.size(), 1u);
  EXPECT_EQ(r.stopped[0].member, "b.jpg");
  EXPECT_EQ(out.pictures, (std::vector<Picture>{{1, "a.jpg", 0, kA}}));
}

TEST(ArchiveRuleDamage, EncryptedMembersAreSkippedAndNamed) {
  const std::string secret =
      makeArchive(Kind::ZipDeflated, {{"hidden.jpg", kB, true}, {"also.jpg", kC, true}});
  const std::string zip =
      makeArchive(Kind::ZipDeflated, {{"a.jpg", kA}, {"secret.zip", secret}, {"c.jpg", kC}});
  const Scanned out = scan(zip);
  // Read as a stream, the inner zip cannot be read past its first
  // encrypted member; the outer one goes on.
  EXPECT_EQ(out.report.archives.encrypted, (std::vector<std::string>{"secret.zip/hidden.jpg"}));
  EXPECT_EQ(out.pictures, (std::vector<Picture>{{1, "a.jpg", 0, kA}, {2, "c.jpg", 0, kC}}));
  // As the source, every encrypted member is named.
  EXPECT_EQ(scan(secret).report.archives.encrypted,
            (std::vector<std::string>{"hidden.jpg", "also.jpg"}));
}

TEST(ArchiveRuleDamage, ABombEndsTheLookInsideAtTheLimitKeepingWhatWasFound) {
  // 32 streams of 256 MiB each: 8 GiB, from a source of a few MiB.
  const std::string zeros = fixtures::gzipOfRepeats(std::int64_t{256} << 20, 'Z');
  std::vector<Member> members = {{"a.jpg", kA}};
  for (int i = 0; i < 32; ++i) members.push_back({"bomb" + std::to_string(i) + ".gz", zeros});
  members.push_back({"after.jpg", kB});
  const std::string zip = makeArchive(Kind::ZipStored, members);
  ASSERT_LT(zip.size(), std::size_t{16} << 20);
  const std::int64_t limit = std::int64_t{300} << 20;
  const Scanned out = scan(zip, {.maxUnpacked = limit});
  EXPECT_TRUE(out.report.archives.limitReached);
  EXPECT_LE(out.report.archives.unpacked, limit);
  EXPECT_GE(out.report.archives.unpacked, limit - (1 << 20));
  // The stored zip's pictures come from its own bytes, after.jpg's too,
  // though its member is never reached.
  EXPECT_EQ(bytesOf(out.pictures), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(out.report.duplicates, 1);
  // The default limit stops it too: ten times the source, at least 1 GiB.
  const Scanned byDefault = scan(zip);
  EXPECT_TRUE(byDefault.report.archives.limitReached);
  EXPECT_EQ(byDefault.report.archives.unpacked, std::int64_t{1} << 30);
}

TEST(ArchiveRuleSources, WhatIsNoArchiveIsScannedOnceAsItIs) {
  const std::string plain = "header" + kA + fixtures::randomBytes(5000, 9) + kB;
  const std::string empty;
  // Looks like a gzip stream, is none.
  const std::string fake = "\x1F\x8B" + fixtures::randomBytes(300, 4) + kC;
  // Begins like a gzip member, with reserved flags set.
  const std::string flagged = "\x1F\x8B\x08\xE0" + fixtures::randomBytes(300, 5) + kC;
  for (const std::string* source : {&plain, &empty, &fake, &flagged}) {
    const Scanned out = scan(*source);
    EXPECT_EQ(out.report.archives.members, 0);
    EXPECT_EQ(out.report.memberPictures, 0);
    for (const Picture& p : out.pictures) EXPECT_EQ(p.member, "");
  }
  EXPECT_EQ(bytesOf(scan(plain).pictures), (std::vector<std::string>{kA, kB}));
  EXPECT_FALSE(scan(plain).report.archive);
  EXPECT_EQ(bytesOf(scan(fake).pictures), (std::vector<std::string>{kC}));
  EXPECT_TRUE(scan(flagged).report.archives.stopped.empty());
}

TEST(ArchiveRuleSources, ArchivesOfEveryNameAreLookedInside) {
  // Japanese names (which a Japanese Windows' ANSI code page holds) and
  // names with letters no ANSI code page holds all at once: the source is
  // opened by its own name, on Windows too.
  const std::string zip = makeArchive(Kind::ZipDeflated, {{"a.jpg", kA}, {"b.jpg", kB}});
  const std::string gzip = makeArchive(Kind::Gzip, {{"c.jpg", kC}});
  for (const std::string stem : {"写真 ｱﾙﾊﾞﾑ", "Ünïcødé ☃ ελληνικά"}) {
    SCOPED_TRACE(stem);
    const Scanned zipped = scan(zip, {}, stem + ".zip");
    EXPECT_TRUE(zipped.report.archive);
    EXPECT_EQ(zipped.pictures, (std::vector<Picture>{{1, "a.jpg", 0, kA}, {2, "b.jpg", 0, kB}}));
    // A stream's one member is named after the source.
    EXPECT_EQ(scan(gzip, {}, stem + ".jpg.gz").pictures,
              (std::vector<Picture>{{1, stem + ".jpg", 0, kC}}));
  }
}

TEST(ArchiveRuleSources, AListOfFilesOnTheDiskIsNotFollowed) {
  // An mtree list names files whose contents lie on the disk, here a
  // picture beside the source: such a text is no archive here, and the
  // reading stays inside the source.
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "pic.jpg", kA);
  const std::string list = "#mtree\n./x.jpg type=file size=" + std::to_string(kA.size()) +
                           " contents=" + (dir / "pic.jpg").string() + "\n";
  const Scanned out = scan(list);
  EXPECT_FALSE(out.report.archive);
  EXPECT_EQ(out.report.archives.members, 0);
  EXPECT_EQ(out.pictures, std::vector<Picture>{});
}

TEST(ArchiveRuleSources, IncompletePicturesInMembersAreNamedByMember) {
  const std::string cut = kA.substr(0, kA.size() - 50);
  const std::string zip =
      makeArchive(Kind::ZipDeflated, {{"x/cut.jpg", "ab" + cut}, {"b.jpg", kB}});
  const Scanned out = scan(zip);
  EXPECT_EQ(out.incomplete, (std::vector<std::string>{"x/cut.jpg@2"}));
  EXPECT_EQ(out.pictures, (std::vector<Picture>{{1, "b.jpg", 0, kB}}));

  // Stored in a tar, the cut picture is also one of the source's own bytes:
  // there it goes to the host, by its offset in the source.
  const std::string tar = makeArchive(Kind::Tar, {{"x/cut.jpg", "ab" + cut}, {"b.jpg", kB}});
  const Scanned stored = scan(tar);
  EXPECT_EQ(stored.incomplete,
            (std::vector<std::string>{"@" + std::to_string(tar.find(cut)), "x/cut.jpg@2"}));
  EXPECT_EQ(stored.pictures,
            (std::vector<Picture>{{1, "", static_cast<std::int64_t>(tar.find(kB)), kB}}));
}

// --- Streams and archives written by their own tools --------------------

bool haveTools(std::initializer_list<const char*> names) {
#ifdef _WIN32
  // The tools are POSIX programs run through a POSIX shell.
  (void)names;
  return false;
#else
  for (const char* name : names) {
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) != 0) {
      return false;
    }
  }
  return true;
#endif
}

// Runs `command` through the shell in `dir`; true when it exits 0.
bool run(const std::filesystem::path& dir, const std::string& command) {
  return std::system(
             ("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Distinct pictures whose data compresses, each `bytes` long or so.
std::vector<std::string> pictures(int count, std::size_t bytes) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(compressible(i % 2 ? 0xC2 : 0xC0, 1 + i % 3, bytes / (1 + i % 3),
                               static_cast<char>('A' + i)));
  }
  return out;
}

std::string joinedBytes(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

TEST(ArchiveRuleStreams, AStreamWhoseContentBeginsWithAZeroBlockIsLookedInto) {
  if (!haveTools({"gzip", "xz", "bzip2"})) GTEST_SKIP() << "gzip, xz or bzip2 is not installed";
  fixtures::TempDir dir;
  for (const char* tool : {"gzip", "xz", "bzip2"}) {
    // 511 zeros never looked like a tar archive; 512 and more did.
    for (const std::size_t zeros : {511, 512, 4096}) {
      SCOPED_TRACE(std::string(tool) + ", " + std::to_string(zeros) + " zeros");
      fixtures::writeFile(dir / "content", std::string(zeros, '\0') + kA);
      ASSERT_TRUE(run(dir.path(), std::string(tool) + " -c content > stream"));
      const Scanned out = scan(fixtures::readFile(dir / "stream"), {}, "image.bin");
      EXPECT_EQ(out.pictures,
                (std::vector<Picture>{{1, "image.bin", static_cast<std::int64_t>(zeros), kA}}));
    }
  }
}

TEST(ArchiveRuleStreams, ACompressedDiskImageGivesWhatThePlainImageGives) {
  if (!haveTools({"mkfs.ext4", "gzip", "xz", "bzip2", "zip"})) {
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs), gzip, xz, bzip2 or zip is not installed";
  }
  fixtures::TempDir dir;
  const std::vector<std::string> put = pictures(6, 20000);
  std::filesystem::create_directories(dir / "files" / "sub");
  for (std::size_t i = 0; i < put.size(); ++i) {
    fixtures::writeFile(dir / "files" / (i % 2 ? "sub" : ".") / ("p" + std::to_string(i) + ".jpg"),
                        put[i]);
  }
  ASSERT_TRUE(run(dir.path(), "mkfs.ext4 -q -F -d files fs.img 4M"));
  ASSERT_TRUE(run(dir.path(), "gzip -k fs.img && xz -k fs.img && bzip2 -k fs.img"));
  const std::string image = fixtures::readFile(dir / "fs.img");
  // The file system's first kilobyte is zeros.
  ASSERT_EQ(image.substr(0, 1024), std::string(1024, '\0'));
  const Scanned plain = scan(image);
  ASSERT_EQ(plain.pictures.size(), put.size());
  for (const char* packed : {"fs.img.gz", "fs.img.xz", "fs.img.bz2"}) {
    SCOPED_TRACE(packed);
    std::vector<Picture> expected;
    for (const Picture& p : plain.pictures) expected.push_back({p.number, "fs.img", p.offset, p.bytes});
    EXPECT_EQ(scan(fixtures::readFile(dir / packed), {}, packed).pictures, expected);
    // Inside a zip too (stored, so that only the stream is compressed).
    ASSERT_TRUE(run(dir.path(), std::string("rm -f disk.zip && zip -q -0 disk.zip ") + packed));
    for (Picture& p : expected) p.member = std::string(packed) + "/fs.img";
    EXPECT_EQ(scan(fixtures::readFile(dir / "disk.zip"), {}, "disk.zip").pictures, expected);
  }
}

TEST(ArchiveRuleDamage, ACutOrDamagedGzipStreamGivesEveryPictureGzipRecovers) {
  if (!haveTools({"gzip", "tar"})) GTEST_SKIP() << "gzip or tar is not installed";
  fixtures::TempDir dir;
  const std::vector<std::string> put = pictures(24, 9000);
  std::filesystem::create_directories(dir / "t");
  for (std::size_t i = 0; i < put.size(); ++i) {
    fixtures::writeFile(dir / "t" / ("p" + std::to_string(i) + ".jpg"), put[i]);
  }
  fixtures::writeFile(dir / "few.bin", joinedBytes(pictures(4, 3000)));
  fixtures::writeFile(dir / "all.bin", joinedBytes(put));
  ASSERT_TRUE(
      run(dir.path(),
          "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - t | gzip -n "
          "> t.tar.gz && gzip -kn few.bin && gzip -kn all.bin"));
  const std::string tarGz = fixtures::readFile(dir / "t.tar.gz");
  const std::string few = fixtures::readFile(dir / "few.bin.gz");
  const std::string all = fixtures::readFile(dir / "all.bin.gz");
  const auto damaged = [](std::string bytes, std::size_t at) {
    for (std::size_t i = at; i < at + 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"tar.gz cut at 3/4", tarGz.substr(0, tarGz.size() * 3 / 4)},
      {"tar.gz, 40 bytes damaged at 1/2", damaged(tarGz, tarGz.size() / 2)},
      // A stream smaller than libarchive's output block.
      {"small .gz cut at 3/4", few.substr(0, few.size() * 3 / 4)},
      {".gz cut a little before its end", all.substr(0, all.size() - 100)},
      {".gz, 40 bytes damaged at 3/4", damaged(all, all.size() * 3 / 4)},
      {"two members, the second cut", all + few.substr(0, few.size() * 3 / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(dir / "damaged.gz", c.stream);
    // What gzip itself recovers (it fails at the damage), scanned as a file.
    run(dir.path(), "gzip -dc < damaged.gz > recovered");
    const std::string recovered = fixtures::readFile(dir / "recovered");
    ASSERT_GT(recovered.size(), 0u);
    std::vector<std::string> expected;
    for (const Picture& p : scan(recovered).pictures) expected.push_back(p.bytes);
    ASSERT_FALSE(expected.empty());
    // gzip writes its output a window at a time, zlib hands over every byte it
    // inflated before the damage: the pictures gzip recovers come first, and
    // any more are from the bytes gzip held back.
    const Scanned out = scan(c.stream, {}, "damaged.gz");
    const std::vector<std::string> got = bytesOf(out.pictures);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
    // Where the reading stopped.
    const auto& stopped = out.report.archives.stopped;
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_NE(stopped[0].reason.find(" at byte "), std::string::npos) << stopped[0].reason;
    EXPECT_NE(stopped[0].member, "");
  }
  // A whole stream says nothing of the kind.
  EXPECT_TRUE(scan(tarGz, {}, "t.tar.gz").report.archives.stopped.empty());
}

TEST(ArchiveRuleDamage, ACompressedStreamCutInItsFirstBlockIsNamed) {
  if (!haveTools({"xz", "bzip2"})) GTEST_SKIP() << "xz or bzip2 is not installed";
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "one.jpg", kC);
  for (const char* tool : {"xz", "bzip2"}) {
    SCOPED_TRACE(tool);
    ASSERT_TRUE(run(dir.path(), std::string(tool) + " -c one.jpg > stream"));
    const std::string stream = fixtures::readFile(dir / "stream");
    const Scanned out = scan(stream.substr(0, stream.size() / 2));
    ASSERT_EQ(out.report.archives.stopped.size(), 1u);
    EXPECT_EQ(out.report.archives.stopped[0].member, "");
    EXPECT_NE(out.report.archives.stopped[0].reason, "");
  }
}

// An LHA archive of stored (-lh0-) members, written byte by byte as an
// archiver on Windows writes one: names as their bytes (code page 932
// there), in a level 0 or a level 2 header.
std::string lzh(int level, const std::vector<Member>& members) {
  const auto crc16 = [](std::string_view data) {
    unsigned crc = 0;
    for (const char c : data) {
      crc ^= static_cast<unsigned char>(c);
      for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
  };
  std::string out;
  for (const Member& m : members) {
    const auto size = static_cast<std::uint32_t>(m.bytes.size());
    const std::uint32_t crc = crc16(m.bytes);
    if (level == 0) {
      const std::string h = "-lh0-" + le(size, 4) + le(size, 4) + le(0x5A215A21, 4) + "\x20" +
                            std::string(1, '\0') + static_cast<char>(m.name.size()) + m.name +
                            le(crc, 2);
      unsigned sum = 0;
      for (const char c : h) sum += static_cast<unsigned char>(c);
      out += static_cast<char>(h.size()) + std::string(1, static_cast<char>(sum & 0xFF)) + h;
    } else {
      // Extended headers: the header's CRC (type 0), then the name (type 1).
      const std::string crcHeader = le(5, 2) + std::string(1, '\0') + le(0, 2);
      const std::string nameHeader = le(static_cast<std::uint32_t>(m.name.size()) + 3, 2) +
                                     "\x01" + m.name;
      const std::string fixed = "-lh0-" + le(size, 4) + le(size, 4) + le(1600000000, 4) + "\x20" +
                                "\x02" + le(crc, 2) + "M";
      std::string h = fixed + crcHeader + nameHeader + le(0, 2);
      h = le(static_cast<std::uint32_t>(h.size()) + 2, 2) + h;
      const std::string headerCrc = le(crc16(h), 2);
      h.replace(2 + fixed.size() + 3, 2, headerCrc);
      out += h;
    }
    out += m.bytes;
  }
  return out + std::string(1, '\0');
}

TEST(ArchiveRuleNames, NamesInNoKnownCharacterSetNeverStopTheReading) {
  // A picture inside a gzip stream, so that only reading the member finds it.
  const std::string packed = makeArchive(Kind::Gzip, {{"p.jpg", kB}});
  const std::string cp932 = "\x8E\xCA\x90\x5E.jpg.gz";      // 写真.jpg.gz
  const std::string folder = "\x83\x74\x83\x48\x83\x8B\x83\x5F";  // フォルダ
  // Bytes that are text in no character set.
  const std::string invalid = "\xFF\xFE\x80.jpg.gz";
  const auto shown = [](const std::string& name) {
    const std::string stream = textFromStored(name).value_or("?");
    return stream + "/" + stream.substr(0, stream.size() - 3);
  };
  for (const int level : {0, 2}) {
    SCOPED_TRACE(level);
    const std::string archive =
        lzh(level, {{cp932, packed}, {"plain.jpg.gz", packed}, {folder + "\\" + cp932, packed}});
    const Scanned out = scan(archive, {}, "photos.lzh");
    EXPECT_TRUE(out.report.archives.stopped.empty());
    std::vector<std::string> members;
    for (const Picture& p : out.pictures) members.push_back(p.member);
    // Level 0 headers separate folders with '\\' as DOS does.
    EXPECT_EQ(members, (std::vector<std::string>{shown(cp932), "plain.jpg.gz/plain.jpg",
                                                 shown(folder + (level == 0 ? "/" : "\\") + cp932)}));
    const Scanned odd = scan(lzh(level, {{invalid, packed}, {"b.jpg.gz", packed}}));
    EXPECT_TRUE(odd.report.archives.stopped.empty());
    EXPECT_EQ(odd.pictures.size(), 2u);
  }
}

TEST(ArchiveRuleNames, ZipMembersWithCodePage932NamesFromPythonAreRead) {
  if (!haveTools({"python3"})) GTEST_SKIP() << "python3 is not installed";
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "p.jpg", kA);
  // zipfile marks every name outside ASCII as UTF-8, so the names are
  // written in ASCII and their bytes replaced by code page 932 ones of the
  // same length afterwards, in the local and the central headers.
  const std::string script =
      "import zipfile\n"
      "names = [('AAAA.jpg', '写真.jpg'), ('BBBBBBBB/CCCC.jpg', 'フォルダ/画像.jpg')]\n"
      "with zipfile.ZipFile('sj.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for ascii, _ in names: z.write('p.jpg', ascii)\n"
      "data = open('sj.zip', 'rb').read()\n"
      "for ascii, name in names:\n"
      "    raw = name.encode('cp932')\n"
      "    assert len(raw) == len(ascii)\n"
      "    data = data.replace(ascii.encode(), raw)\n"
      "open('sj.zip', 'wb').write(data)\n";
  fixtures::writeFile(dir / "make.py", script);
  ASSERT_TRUE(run(dir.path(), "python3 make.py"));
  const Scanned out = scan(fixtures::readFile(dir / "sj.zip"), {}, "sj.zip");
  EXPECT_TRUE(out.report.archives.stopped.empty());
  std::vector<std::string> members;
  for (const Picture& p : out.pictures) members.push_back(p.member);
  EXPECT_EQ(members, (std::vector<std::string>{
                         textFromStored("\x8E\xCA\x90\x5E.jpg").value_or("?"),
                         textFromStored("\x83\x74\x83\x48\x83\x8B\x83\x5F/\x89\xE6\x91\x9C.jpg")
                             .value_or("?")}));
}

}  // namespace
}  // namespace mabrel
