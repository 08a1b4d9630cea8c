// ArchiveLayer alone (through the layer harness) and in the walk, on
// archives made here with libarchive's writer: its yields and notes, read
// from the file or as a stream, the walk's limit, archives nested past the
// walk's depth, and a signature by chance.
#include "extract/archive/archive_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "extract/layers/layer_walk.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Kind;
using fixtures::makeArchive;
using testing_support::openLayer;
using testing_support::Yielded;

// A picture whose entropy-coded data compresses, as real pictures' does a
// little, so that no deflated archive keeps it whole in its own bytes.
std::string picture(char fill) {
  return "\xFF\xD8" + fixtures::jfifSegment() + fixtures::frameHeader(0xC0, 8, 3) +
         fixtures::scanHeader(3, 0, 63) + std::string(3000, fill) + "\xFF\xD9";
}

class ArchiveLayerTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes, const std::string& name = "source.zip") {
    fixtures::writeFile(dir / name, bytes);
    return fromPath(dir / name);
  }
  fixtures::TempDir dir;
  ArchiveLayer layer;
  const std::string a = picture('a');
  const std::string b = picture('b');
};

TEST_F(ArchiveLayerTest, YieldsEachMemberOnceReadFromTheFileOrAsAStream) {
  const std::string zip =
      makeArchive(Kind::ZipDeflated, {{"x/a.jpg", a}, {"notes.txt", "text"}, {"b.jpg", b}});
  const std::string path = write(zip);
  for (const bool asStream : {false, true}) {
    SCOPED_TRACE(asStream ? "stream" : "file");
    const auto out = openLayer(layer, path, -1, asStream);
    EXPECT_EQ(out.inner,
              (std::vector<Yielded>{
                  {"x/a.jpg", a, -1, -1}, {"notes.txt", "text", -1, -1}, {"b.jpg", b, -1, -1}}));
    EXPECT_EQ(out.notes, Notes{});
    EXPECT_EQ(out.unpacked, static_cast<std::int64_t>(a.size() + b.size() + 4));
  }
}

TEST_F(ArchiveLayerTest, WhatItCannotReadIsNotedAndTheLimitEndsTheReading) {
  const std::string secret = makeArchive(Kind::ZipDeflated, {{"hidden.jpg", b, true}});
  const auto withSecret = openLayer(layer, write(secret));
  EXPECT_EQ(withSecret.inner, std::vector<Yielded>{});
  EXPECT_EQ(withSecret.notes, (Notes{{Note::Kind::Encrypted, "hidden.jpg"}}));

  const std::string zip =
      makeArchive(Kind::ZipDeflated, {{"a.jpg", a}, {"b.jpg", b}, {"c.jpg", a}});
  const auto limited = openLayer(layer, write(zip), static_cast<std::int64_t>(a.size()) + 10);
  EXPECT_TRUE(limited.limitReached);
  ASSERT_GE(limited.inner.size(), 1u);
  EXPECT_LE(limited.inner.size(), 2u);
  EXPECT_EQ(limited.inner[0].bytes, a);
}

TEST_F(ArchiveLayerTest, SignaturesBidSureUnlessLibarchiveReadsTheBytesAsThemselves) {
  const std::string gz = makeArchive(Kind::Gzip, {{"a.jpg", a}});
  struct Case {
    const char* name;
    std::string head;
    int bid;
  };
  const Case cases[] = {
      {"zip", makeArchive(Kind::ZipDeflated, {{"a.jpg", a}}), 100},
      {"gzip", gz, 100},
      {"tar", makeArchive(Kind::Tar, {{"a.jpg", a}}), 100},
      {"gzip's magic by chance", "\x1F\x8B" + fixtures::randomBytes(300, 4), 1},
      {"a picture", a, 1},
      {"nothing", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer.bid(c.head.substr(0, kLayerHeadBytes)), c.bid);
  }
}

// In the walk: archives nested past its depth are scanned as they are, and
// the deepest opened is named in a note; a member whose signature is chance
// is scanned as it is, once.
TEST_F(ArchiveLayerTest, TheWalkOpensNestedArchivesToItsDepthAndNotesTheNext) {
  std::string nested = makeArchive(Kind::ZipDeflated, {{"deepest.jpg", b}});
  for (int i = 6; i >= 1; --i) {
    nested = makeArchive(Kind::ZipDeflated, {{"l" + std::to_string(i) + ".jpg", a},
                                             {"z" + std::to_string(i) + ".zip", nested}});
  }
  const std::string chance = "\x1F\x8B" + std::string(300, 'x') + b;
  const std::string source =
      makeArchive(Kind::ZipDeflated, {{"in.zip", nested}, {"odd.gz", chance}});
  LayerSet layers;
  layers.layers.push_back(std::make_unique<ArchiveLayer>());
  struct Seen final : ScanHost {
    void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
    void streamImageFound(const StreamPicture& p) override { members.emplace_back(p.member); }
    void progress(std::int64_t) override {}
    void pumpEvents() override {}
    std::vector<std::string> members;
  } host;
  Notes notes;
  LayerWalk(layers).run(write(source), static_cast<std::int64_t>(source.size()), host,
                        [&](const Note& note) { notes.push_back(note); });
  // The source (1), in.zip (2), z1.zip ... z3.zip (3 to 5) are opened.
  EXPECT_EQ(host.members,
            (std::vector<std::string>{"in.zip/l1.jpg", "in.zip/z1.zip/l2.jpg",
                                      "in.zip/z1.zip/z2.zip/l3.jpg",
                                      "in.zip/z1.zip/z2.zip/z3.zip/l4.jpg", "odd.gz"}));
  EXPECT_EQ(notes, (Notes{{Note::Kind::DepthLimit, "in.zip/z1.zip/z2.zip/z3.zip/z4.zip"}}));
}

}  // namespace
}  // namespace mabrel
