// Tests of SqliteLayer on databases the sqlite3 shell writes from pictures
// made here: BLOBs over many overflow pages at several page sizes, every kind
// of table, the source's folder left as it was (a -wal beside it too),
// damage, the unpack limit, and heads that are no database.
#include "extract/layers/sqlite_layer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "testing/tiny_disk.h"
#include "shell_tools.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::makePicture;
using fixtures::readFile;
using fixtures::runTool;
using fixtures::shellQuoted;
using fixtures::TempDir;
using fixtures::writeFile;
using testing_support::openLayer;
using testing_support::Yielded;

std::string picture(std::uint32_t seed, std::size_t entropy = 20000) {
  return makePicture({entropy, fixtures::Frame::Baseline, true, seed});
}

// Runs `sql` (dot commands allowed) with the sqlite3 shell on `db`, in the
// database's folder, so readfile('a.jpg') names a file beside it.
::testing::AssertionResult sqlite(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "script.sql";
  writeFile(script, sql);
  auto result = runTool("cd " + shellQuoted(db.parent_path().string()) + " && sqlite3 -bail " +
                        shellQuoted(db.filename().string()) + " < script.sql");
  fs::remove(script);
  return result;
}

class SqliteLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::haveTool("sqlite3")) GTEST_SKIP() << "the sqlite3 shell is not installed";
  }
  // Pictures written beside the database as NAME.jpg, so SQL can readfile() them.
  std::string put(const std::string& name, const std::string& bytes) {
    writeFile(dir / (name + ".jpg"), bytes);
    return bytes;
  }
  TempDir dir;
  SqliteLayer layer;
};

class SqlitePageSizes : public SqliteLayerTest, public ::testing::WithParamInterface<int> {};

// Every kind of table a cache or a catalogue has: a rowid table whose
// INTEGER PRIMARY KEY gives the row ids, a table named with a quote and a
// slash with two BLOB columns, a table WITHOUT ROWID (read in key order), and
// one whose columns take every name of the row id. Text, NULLs and empty
// BLOBs yield nothing.
TEST_P(SqlitePageSizes, EveryBlobOfEveryTableComesWhole) {
  const int pageSize = GetParam();
  const std::string a = put("a", picture(1));
  const std::string b = put("b", picture(2, 70000));
  const std::string c = put("c", picture(3, 900));
  const std::string d = put("d", picture(4));
  const std::string e = put("e", picture(5, 5000));
  const std::string f = put("f", picture(6));
  const fs::path db = dir / "cache.db";
  ASSERT_TRUE(sqlite(db, "PRAGMA page_size = " + std::to_string(pageSize) + R"(;
CREATE TABLE photos(id INTEGER PRIMARY KEY, title TEXT, data BLOB);
CREATE TABLE "odd ""name""/x"(a BLOB, b TEXT, c BLOB);
CREATE TABLE keyed(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
CREATE TABLE shadowing(rowid BLOB, _rowid_ INT, oid INT);
INSERT INTO photos VALUES (7, 'a', readfile('a.jpg')), (9, 'b', readfile('b.jpg'));
INSERT INTO photos(title, data) VALUES ('text only', 'not a blob'), ('none', NULL);
INSERT INTO "odd ""name""/x" VALUES (readfile('c.jpg'), 'x', x''), (NULL, NULL, readfile('f.jpg'));
INSERT INTO keyed VALUES ('z', readfile('d.jpg')), ('m', readfile('e.jpg'));
INSERT INTO shadowing VALUES (readfile('f.jpg'), 1, 2);
)"));
  if (pageSize == 512) {
    // The pictures lie in the file in pieces: no raw scan gets them whole.
    const std::string raw = readFile(db);
    for (const auto* p : {&a, &b, &d, &f}) EXPECT_EQ(raw.find(*p), std::string::npos);
  }

  const auto result = openLayer(layer, db.string());
  const auto sized = [](std::string name, const std::string& bytes) {
    return Yielded{std::move(name), bytes, -1, static_cast<std::int64_t>(bytes.size())};
  };
  const std::vector<Yielded> expected = {
      sized("photos/7/data", a),          sized("photos/9/data", b),
      sized("odd \"name\"/x/1/a", c),     sized("odd \"name\"/x/2/c", f),
      sized("keyed/#1/v", e),             sized("keyed/#2/v", d),
      sized("shadowing/#1/rowid", f),
  };
  EXPECT_EQ(result.inner, expected);
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
  std::int64_t total = 0;
  for (const auto& y : expected) total += static_cast<std::int64_t>(y.bytes.size());
  EXPECT_EQ(result.unpacked, total);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, SqlitePageSizes, ::testing::Values(512, 4096, 65536));

TEST_F(SqliteLayerTest, TheUnpackLimitEndsTheReadingInsideABlob) {
  const std::string a = put("a", picture(1));
  const std::string b = put("b", picture(2));
  put("c", picture(3));
  const fs::path db = dir / "limit.db";
  ASSERT_TRUE(sqlite(db, R"(PRAGMA page_size = 512;
CREATE TABLE t(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg')), (readfile('b.jpg')), (readfile('c.jpg'));
)"));
  const auto limit = static_cast<std::int64_t>(a.size() + b.size() / 2);
  const auto result = openLayer(layer, db.string(), limit);
  EXPECT_TRUE(result.limitReached);
  ASSERT_EQ(result.inner.size(), 2u);  // nothing after the limit
  EXPECT_EQ(result.inner[0].bytes, a);
  EXPECT_LT(result.inner[1].bytes.size(), b.size());
  EXPECT_EQ(result.inner[1].bytes, b.substr(0, result.inner[1].bytes.size()));
}

// Every file of a folder: its name, and its bytes and time of change.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = {readFile(entry.path()), entry.last_write_time()};
  }
  return files;
}

// A database in rollback-journal mode, and one in WAL mode copied with its
// -wal while the shell held it open (as a backup of a phone's store is):
// opening either writes, locks and leaves nothing beside it. What is only in
// the -wal is not read.
TEST_F(SqliteLayerTest, TheSourceFolderIsLeftAsItWas) {
  const std::string a = put("a", picture(1));
  put("b", picture(2));
  struct Case {
    const char* name;
    const char* sql;
    const char* beside;  // a file that must be there with the database
  };
  const Case cases[] = {
      {"journal", R"(PRAGMA page_size = 512;
CREATE TABLE t(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg'));
.shell mkdir -p copy && cp journal.db copy/journal.db
)",
       nullptr},
      {"wal", R"(PRAGMA page_size = 512;
PRAGMA journal_mode = WAL;
CREATE TABLE t(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg'));
PRAGMA wal_checkpoint(TRUNCATE);
INSERT INTO t VALUES (readfile('b.jpg'));
.shell mkdir -p copy && cp wal.db copy/wal.db && cp wal.db-wal copy/wal.db-wal
)",
       "wal.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "copy");
    const std::string file = std::string(c.name) + ".db";
    ASSERT_TRUE(sqlite(dir / file, c.sql));
    const fs::path copy = dir / "copy";
    if (c.beside) {
      ASSERT_GT(fs::file_size(copy / c.beside), 0u);
    }
    const auto before = snapshot(copy);
    const auto result = openLayer(layer, (copy / file).string());
    EXPECT_EQ(snapshot(copy), before);
    ASSERT_EQ(result.inner.size(), 1u);
    EXPECT_EQ(result.inner[0].bytes, a);
  }
}

// A WAL database with its -wal on a disk mounted read-only, where SQLite
// could make no -shm: the layer reads it all the same.
TEST_F(SqliteLayerTest, ADatabaseOnAReadOnlyDiskIsRead) {
  const std::string a = put("a", picture(1));
  put("b", picture(2));
  ASSERT_TRUE(sqlite(dir / "wal.db", R"(PRAGMA journal_mode = WAL;
CREATE TABLE t(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg'));
PRAGMA wal_checkpoint(TRUNCATE);
INSERT INTO t VALUES (readfile('b.jpg'));
.shell cp wal.db copied.db && cp wal.db-wal copied-wal
)"));
  const fs::path folder = dir / "disk";
  testing::TinyDisk disk(folder, "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  fs::copy_file(dir / "copied.db", folder / "wal.db");
  fs::copy_file(dir / "copied-wal", folder / "wal.db-wal");
  if (!runTool("mount -o remount,ro " + shellQuoted(folder.string()))) {
    GTEST_SKIP() << "the disk cannot be made read-only here";
  }
  ASSERT_FALSE(std::ofstream(folder / "probe")) << "the disk is writable";
  const auto result = openLayer(layer, (folder / "wal.db").string());
  EXPECT_EQ(result.inner, (std::vector<Yielded>{{"t/1/data", a, -1, static_cast<std::int64_t>(a.size())}}));
  EXPECT_TRUE(result.notes.empty()) << ::testing::PrintToString(result.notes);
}

// What SQLite can read of a damaged database comes out; where it stops, a
// note says so.
TEST_F(SqliteLayerTest, ADamagedDatabaseGivesWhatItCanAndANote) {
  const std::string pictures[] = {put("a", picture(1)), put("b", picture(2)),
                                  put("c", picture(3))};
  const fs::path db = dir / "whole.db";
  ASSERT_TRUE(sqlite(db, R"(PRAGMA page_size = 512;
CREATE TABLE t(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg')), (readfile('b.jpg')), (readfile('c.jpg'));
)"));
  // The rows of a table that fit in one page lie in its root, made with the
  // table at the start of the file; those of a table that does not (three
  // such rows in pages of 512 bytes) lie in leaves after their overflow
  // pages.
  const fs::path two = dir / "two.db";
  ASSERT_TRUE(sqlite(two, R"(PRAGMA page_size = 512;
CREATE TABLE t(data BLOB);
CREATE TABLE u(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg'));
INSERT INTO u VALUES (readfile('b.jpg'));
)"));
  const std::string whole = readFile(db);
  // The overflow page holding the middle of the second picture.
  const auto pageOfB = [&](const std::string& file) {
    const std::size_t at = file.find(pictures[1].substr(pictures[1].size() / 2, 64));
    EXPECT_NE(at, std::string::npos);
    return at / 512 * 512;
  };

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> whole;  // the pictures that come out whole, in order
    std::vector<int> cut;    // those of which only a beginning comes
    std::vector<Note::Kind> notes;
  };
  std::string brokenChain = whole;
  brokenChain.replace(pageOfB(whole), 4, "\xFF\xFF\xFF\x7F");  // the next page: far past the end
  const std::string twoBytes = readFile(two);
  const std::string truncated = twoBytes.substr(0, pageOfB(twoBytes));
  const std::string leavesLost = whole.substr(0, pageOfB(whole));
  const std::string notADatabase =
      std::string("SQLite format 3\0", 16) + fixtures::randomBytes(2000, 9);
  const Case cases[] = {
      {"a broken overflow chain", brokenChain, {0, 2}, {1}, {Note::Kind::Unreadable}},
      {"cut short in a picture", truncated, {0}, {1}, {Note::Kind::Unreadable}},
      {"cut short before the table's leaves", leavesLost, {}, {}, {Note::Kind::Stopped}},
      {"no database after the signature", notADatabase, {}, {}, {Note::Kind::Unreadable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path damaged = dir / "damaged.db";
    writeFile(damaged, c.bytes);
    const auto result = openLayer(layer, damaged.string());
    std::vector<int> wholeOut;
    std::vector<int> cutOut;
    for (const auto& y : result.inner) {
      for (int i = 0; i < 3; ++i) {
        const std::string& p = pictures[i];
        if (y.bytes == p) {
          wholeOut.push_back(i);
        } else if (!y.bytes.empty() && y.bytes.size() < p.size() &&
                   p.compare(0, y.bytes.size(), y.bytes) == 0) {
          cutOut.push_back(i);
        }
      }
    }
    EXPECT_EQ(wholeOut, c.whole) << ::testing::PrintToString(result.inner);
    EXPECT_EQ(cutOut, c.cut) << ::testing::PrintToString(result.inner);
    std::vector<Note::Kind> kinds;
    for (const auto& n : result.notes) {
      kinds.push_back(n.kind);
      EXPECT_FALSE(n.reason.empty());
    }
    EXPECT_EQ(kinds, c.notes) << ::testing::PrintToString(result.notes);
  }
}

// The database cut under the layer after the first BLOB, inside the
// second: the second comes as far as the file still holds it, and a note.
TEST_F(SqliteLayerTest, ADatabaseCutWhileReadGivesWhatItStillHolds) {
  const std::string a = put("a", picture(1));
  const std::string b = put("b", picture(2));
  const fs::path db = dir / "cut.db";
  ASSERT_TRUE(sqlite(db, R"(PRAGMA page_size = 512;
CREATE TABLE t(data BLOB);
CREATE TABLE u(data BLOB);
INSERT INTO t VALUES (readfile('a.jpg'));
INSERT INTO u VALUES (readfile('b.jpg'));
)"));
  const std::size_t inB = readFile(db).find(b.substr(b.size() / 2, 64));
  ASSERT_NE(inB, std::string::npos);
  const auto result = fixtures::openCuttingAfterFirst(layer, db.string(), inB / 512 * 512);
  ASSERT_EQ(result.inner.size(), 2u);
  EXPECT_EQ(result.inner[0].bytes, a);
  const std::string& cut = result.inner[1].bytes;
  EXPECT_FALSE(cut.empty());
  EXPECT_LT(cut.size(), b.size());
  EXPECT_EQ(cut, b.substr(0, cut.size()));
  ASSERT_EQ(result.notes.size(), 1u) << ::testing::PrintToString(result.notes);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
  EXPECT_EQ(result.notes[0].member, "u/1/data");
}

TEST_F(SqliteLayerTest, ALargeBlobWithoutRowIdIsNotedNotRead) {
  const std::string a = put("a", picture(1));
  const fs::path db = dir / "keyed.db";
  ASSERT_TRUE(sqlite(db, "CREATE TABLE k(id INT PRIMARY KEY, v BLOB) WITHOUT ROWID;\n"
                         "INSERT INTO k VALUES (1, zeroblob(" +
                             std::to_string(kSqliteWholeBlobLimit + 1) +
                             ")), (2, readfile('a.jpg'));\n"));
  const auto result = openLayer(layer, db.string());
  ASSERT_EQ(result.inner.size(), 1u);
  EXPECT_EQ(result.inner[0], (Yielded{"k/#2/v", a, -1, static_cast<std::int64_t>(a.size())}));
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
  EXPECT_EQ(result.notes[0].member, "k/#1/v");
}

// The database is opened by a URI: the characters a URI gives a meaning to
// must reach SQLite as the file's own.
TEST_F(SqliteLayerTest, ADatabaseOpensWhateverItsFileIsNamed) {
  const std::string a = put("a", picture(1));
  const fs::path made = dir / "made.db";
  ASSERT_TRUE(sqlite(made, "CREATE TABLE t(b BLOB); INSERT INTO t VALUES (readfile('a.jpg'));"));
  for (const char* name : {"what?immutable=0.db", "a#b.db", "100%41.db", "two  spaces.db",
                           "\xE5\x86\x99\xE7\x9C\x9F.db"}) {
    SCOPED_TRACE(name);
    const fs::path named = dir / name;
    fs::copy_file(made, named);
    const auto result = openLayer(layer, named.string());
    fs::remove(named);
    EXPECT_EQ(result.inner, (std::vector<Yielded>{{"t/1/b", a, -1, static_cast<std::int64_t>(a.size())}}))
        << ::testing::PrintToString(result.notes);
  }
}

TEST_F(SqliteLayerTest, WithoutAFileNothingIsRead) {
  put("a", picture(1));
  const fs::path db = dir / "nested.db";
  ASSERT_TRUE(sqlite(db, "CREATE TABLE t(b BLOB); INSERT INTO t VALUES (readfile('a.jpg'));"));
  const auto result = openLayer(layer, db.string(), -1, /*asStream=*/true);
  EXPECT_TRUE(result.inner.empty());
  EXPECT_TRUE(result.notes.empty());
  EXPECT_EQ(result.unpacked, 0);
}

TEST(SqliteLayerBid, OnlyTheSignatureWithItsNulWins) {
  const SqliteLayer layer;
  const struct {
    std::string head;
    int bid;
  } cases[] = {
      {std::string("SQLite format 3\0", 16) + std::string(84, '\x01'), 100},
      {std::string("SQLite format 3\0", 16), 100},
      {"SQLite format 3\x01", 0},
      {"SQLite format", 0},
      {"", 0},
      {picture(1, 100), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(layer.bid(c.head), c.bid) << c.head.substr(0, 16);
}

}  // namespace
}  // namespace mabrel
