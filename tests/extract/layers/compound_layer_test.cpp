// Tests of CompoundLayer on compound files libgsf's writer makes from
// pictures made here: streams in storages at both sector sizes, a stream
// whose sectors lie last first, a workbook's drawing group cut by its
// records, a Thumbs.db's thumbnails, the unpack limit, damage, and heads
// that are no compound file.
#include "extract/layers/compound_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "compound_fixtures.h"
#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "shell_tools.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::CompoundStream;
using fixtures::makeCompound;
using fixtures::makePicture;
using fixtures::randomBytes;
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

class CompoundLayerTest : public ::testing::Test {
 protected:
  LayerResult open(const std::string& bytes, std::int64_t limit = -1, bool asStream = false) {
    const fs::path file = dir / "file.doc";
    writeFile(file, bytes);
    return openLayer(layer, file.string(), limit, asStream);
  }
  TempDir dir;
  CompoundLayer layer;
};

class CompoundSectorSizes : public CompoundLayerTest, public ::testing::WithParamInterface<unsigned> {};

// A document's streams: big ones in the sectors, small ones in the mini
// stream, in storages two deep, with the names Office gives them.
TEST_P(CompoundSectorSizes, EveryStreamOfEveryStorageComesWhole) {
  const std::vector<CompoundStream> streams = {
      {"WordDocument", randomBytes(9000, 1) + picture(1, 2000) + randomBytes(100, 2)},
      {"Pictures", picture(2)},
      {"\x05SummaryInformation", randomBytes(300, 3)},
      {"ObjectPool/_1234/\x01Ole10Native", picture(3, 1500)},
      {"_VBA_PROJECT_CUR/VBA/dir", randomBytes(100, 4)},
  };
  const LayerResult result = open(makeCompound(streams, GetParam()));
  std::vector<Yielded> expected;
  for (const auto& s : streams) expected.push_back(sized(s.path, s.bytes));
  EXPECT_EQ(sortedByName(result.inner), sortedByName(expected));
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
  std::int64_t total = 0;
  for (const auto& s : streams) total += static_cast<std::int64_t>(s.bytes.size());
  EXPECT_EQ(result.unpacked, total);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CompoundSectorSizes, ::testing::Values(512u, 4096u));

TEST_F(CompoundLayerTest, AStreamWhoseSectorsLieLastFirstComesInOrder) {
  const std::string pictures = picture(1) + picture(2);
  const std::string reversed = fixtures::reverseSectors(
      makeCompound({{"Pictures", pictures}, {"WordDocument", randomBytes(5000, 1)}}), "Pictures");
  // No picture lies whole in the file's bytes.
  EXPECT_EQ(reversed.find(picture(1)), std::string::npos);
  EXPECT_EQ(reversed.find(picture(2)), std::string::npos);
  const LayerResult result = open(reversed);
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_EQ(sortedByName(result.inner)[0], sized("Pictures", pictures));
}

// A picture in a workbook's drawing group longer than a record is cut by
// the CONTINUE records' headers in the stream; the drawings come without
// them. A workbook with no drawing group yields the stream alone.
TEST_F(CompoundLayerTest, AWorkbooksDrawingGroupComesWithoutItsRecordHeaders) {
  const std::string photo = picture(5, 40000);
  const std::string drawings = fixtures::drawingGroupHolding(photo);
  ASSERT_GT(drawings.size(), 3u * 8224);  // a first record and three CONTINUE records
  const std::string workbook = fixtures::workbookWithDrawingGroup(drawings);
  ASSERT_EQ(workbook.find(photo), std::string::npos);
  const std::string plain = fixtures::workbookWithDrawingGroup("");
  struct Case {
    const char* stream;
    std::string bytes;
    std::vector<Yielded> expected;
  };
  const Case cases[] = {
      {"Workbook", workbook, {sized("Workbook", workbook), sized("Workbook/drawings", drawings)}},
      {"Book", workbook, {sized("Book", workbook), sized("Book/drawings", drawings)}},
      {"Workbook", plain, {sized("Workbook", plain)}},
      // Not at the top: an embedded workbook is a compound file of its own.
      {"ObjectPool/Workbook", workbook, {sized("ObjectPool/Workbook", workbook)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const LayerResult result = open(makeCompound({{c.stream, c.bytes}}));
    EXPECT_EQ(result.inner, c.expected);
    EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
  }
  const LayerResult result = open(makeCompound({{"Workbook", workbook}}));
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_NE(result.inner[1].bytes.find(photo), std::string::npos);
}

// In a Thumbs.db (it has a Catalog), each thumbnail is yielded as its JPEG,
// named by the picture the Catalog says it was made of (thumbnail 12 lies
// in stream "21"); one the Catalog does not list keeps its stream's name; a
// stream whose header is followed by no JPEG, and the same thumbnail stream
// in a file with no Catalog, are yielded as they are.
TEST_F(CompoundLayerTest, AThumbnailCachesThumbnailsComeAsTheirJpegs) {
  const std::string one = picture(1, 3000);
  const std::string twelve = picture(2, 8000);
  const std::string unlisted = picture(3, 2000);
  const std::string catalog =
      fixtures::thumbnailCatalog({{1, "IMG_0001.JPG"}, {12, "\xE5\x86\x99\xE7\x9C\x9F.jpg"}});
  const std::string noJpeg = fixtures::thumbnailStream(randomBytes(500, 8));
  const LayerResult thumbs = open(makeCompound({{"Catalog", catalog},
                                                {"1", fixtures::thumbnailStream(one)},
                                                {"21", fixtures::thumbnailStream(twelve)},
                                                {"3", fixtures::thumbnailStream(unlisted)},
                                                {"4", noJpeg}}));
  EXPECT_EQ(sortedByName(thumbs.inner),
            sortedByName({sized("IMG_0001.JPG", one), sized("\xE5\x86\x99\xE7\x9C\x9F.jpg", twelve),
                          sized("3", unlisted), sized("4", noJpeg), sized("Catalog", catalog)}));
  const std::string stream = fixtures::thumbnailStream(one);
  const LayerResult other = open(makeCompound({{"1", stream}}));
  EXPECT_EQ(other.inner, (std::vector<Yielded>{sized("1", stream)}));
}

TEST_F(CompoundLayerTest, TheUnpackLimitEndsTheReading) {
  const std::string a = picture(1);
  const std::string b = picture(2);
  const LayerResult result =
      open(makeCompound({{"A", a}, {"B", b}, {"C", picture(3)}}),
           static_cast<std::int64_t>(a.size() + b.size() / 2));
  EXPECT_TRUE(result.limitReached);
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_EQ(result.inner[0].bytes, a);
  EXPECT_LT(result.inner[1].bytes.size(), b.size());
  EXPECT_EQ(result.inner[1].bytes, b.substr(0, result.inner[1].bytes.size()));
}

// Whatever libgsf reads of a damaged file is a beginning of a stream that
// was there; a file it cannot read at all is noted.
TEST_F(CompoundLayerTest, ADamagedFileGivesWhatLibgsfReadsAndANote) {
  const std::string a = picture(1);
  const std::string b = picture(2);
  const std::string whole = makeCompound({{"A", a}, {"B", b}});
  std::string badShift = whole;
  badShift[0x1E] = '\x1F';
  const struct {
    const char* name;
    std::string bytes;
    bool noted;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), true},
      {"a sector size of 2 GiB", badShift, true},
      {"nothing after the signature", whole.substr(0, 8) + randomBytes(3000, 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerResult result = open(c.bytes);
    for (const auto& y : result.inner) {
      const std::string& of = y.name == "A" ? a : b;
      EXPECT_EQ(y.bytes, of.substr(0, y.bytes.size())) << y.name;
    }
    EXPECT_EQ(!result.notes.empty(), c.noted) << ::testing::PrintToString(result.notes);
  }
}

// The file cut under the layer after the first stream, inside the second:
// the second comes as far as the file still holds it, and a note.
TEST_F(CompoundLayerTest, AFileCutWhileReadGivesWhatItStillHolds) {
  const std::string a = picture(1);
  const std::string b = picture(2);
  const std::string whole = makeCompound({{"A", a}, {"B", b}});
  const std::size_t inB = whole.find(b.substr(b.size() / 2, 64));
  ASSERT_NE(inB, std::string::npos);
  const fs::path file = dir / "cut.doc";
  writeFile(file, whole);
  const LayerResult result = fixtures::openCuttingAfterFirst(layer, file.string(), inB);
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_EQ(result.inner[0], sized("A", a));
  const std::string& cut = result.inner[1].bytes;
  EXPECT_LT(cut.size(), b.size());
  EXPECT_EQ(cut, b.substr(0, cut.size()));
  ASSERT_EQ(result.notes.size(), 1u) << ::testing::PrintToString(result.notes);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
  EXPECT_EQ(result.notes[0].member, "B");
}

TEST_F(CompoundLayerTest, WithoutAFileNothingIsRead) {
  const LayerResult result = open(makeCompound({{"A", picture(1)}}), -1, /*asStream=*/true);
  EXPECT_TRUE(result.inner.empty());
  EXPECT_TRUE(result.notes.empty());
}

TEST(CompoundLayerBid, OnlyTheWholeSignatureWins) {
  const CompoundLayer layer;
  const struct {
    std::string head;
    int bid;
  } cases[] = {
      {makeCompound({{"A", "x"}}), 100},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), 100},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), 0},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE2", 8), 0},
      {"", 0},
      {picture(1, 100), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(layer.bid(c.head), c.bid);
}

}  // namespace
}  // namespace mabrel
