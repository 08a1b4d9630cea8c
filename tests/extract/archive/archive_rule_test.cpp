// Tests of ArchiveReader and ArchiveRule on archives made here: every format
// with pictures in it, stored zips whose pictures the source's own scan
// finds too, nesting, damage, encryption, a bomb, and sources that are no
// archive.
#include "extract/archive/archive_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  for (const std::string* source : {&plain, &empty, &fake}) {
    const Scanned out = scan(*source);
    EXPECT_EQ(out.report.archives.members, 0);
    EXPECT_EQ(out.report.memberPictures, 0);
    for (const Picture& p : out.pictures) EXPECT_EQ(p.member, "");
  }
  EXPECT_EQ(bytesOf(scan(plain).pictures), (std::vector<std::string>{kA, kB}));
  EXPECT_FALSE(scan(plain).report.archive);
  EXPECT_EQ(bytesOf(scan(fake).pictures), (std::vector<std::string>{kC}));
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

}  // namespace
}  // namespace mabrel
