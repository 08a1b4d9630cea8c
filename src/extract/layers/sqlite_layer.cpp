#include "extract/layers/sqlite_layer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/source_file.h"

namespace mabrel {
namespace {

constexpr std::string_view kMagic("SQLite format 3\0", 16);

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct CloseBlob {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;
using Blob = std::unique_ptr<sqlite3_blob, CloseBlob>;

// An identifier quoted for SQL: "a""b".
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The URI that opens `path` read-only and immutable: no lock taken, no
// journal or -wal looked for or made. The characters a URI gives a meaning
// are escaped; an absolute path gets the empty authority ("file:///...").
std::string immutableUri(const std::string& path) {
  std::string out = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char hex[] = "0123456789abcdef";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out + "?immutable=1";
}

std::string text(sqlite3_stmt* s, int column) {
  const auto* p = sqlite3_column_text(s, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
           : std::string();
}

// One BLOB read in pieces as the visitor asks, each counted against the
// unpack limit. A failed read or the limit ends the stream early; open()
// looks at why once the visitor is done.
class BlobStream final : public ByteStream {
 public:
  BlobStream(sqlite3_blob* blob, LayerContext& context)
      : blob_(blob), size_(sqlite3_blob_bytes(blob)), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    if (limit_ || error_ != SQLITE_OK) return 0;
    const int take = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(size_ - at_)));
    if (take <= 0) return 0;
    if (!context_.unpacked(take)) {
      limit_ = true;
      return 0;
    }
    error_ = sqlite3_blob_read(blob_, dst, take, at_);
    if (error_ == SQLITE_OK) {
      at_ += take;
      return static_cast<std::size_t>(take);
    }
    // A damaged chain of overflow pages fails a read that reaches past the
    // damage: what lies before it still comes, in pieces no longer than the
    // smallest page holds.
    int got = 0;
    for (int piece; got < take; got += piece) {
      piece = std::min(take - got, 480);
      if (sqlite3_blob_read(blob_, dst + got, piece, at_ + got) != SQLITE_OK) break;
    }
    at_ += got;
    return static_cast<std::size_t>(got);
  }
  int size() const { return size_; }
  bool limitReached() const { return limit_; }
  int error() const { return error_; }

 private:
  sqlite3_blob* blob_;
  int size_;
  int at_ = 0;
  LayerContext& context_;
  bool limit_ = false;
  int error_ = SQLITE_OK;
};

struct Table {
  std::string name;
  std::vector<std::string> columns;
};

// Says once that SQLite's work on the database went past what its size
// allows.
void tellWorkSpent(LayerContext& context, bool& told) {
  if (told) return;
  told = true;
  context.note(
      {Note::Kind::Stopped, "", -1, 1, "reading the database took more work than its size allows"});
}

// No row of a table takes fewer bytes of its file than this (its cell's
// pointer, lengths and row id, a column's type): more rows than the file
// holds so are one table's pages met again and again (a damaged tree whose
// pages point back to each other), each row costing a BLOB's opening.
constexpr std::int64_t kLeastRowBytes = 4;
constexpr std::int64_t kLeastRows = 64;

class Reader {
 public:
  // `fileBytes`: the database file's size; no BLOB of it is longer, and it
  // holds no more than fileBytes / kLeastRowBytes rows. `workTold`: whether
  // the work's bound has been told.
  Reader(sqlite3* db, std::int64_t fileBytes, LayerContext& context, InnerVisitor& visitor,
         bool& workTold)
      : db_(db),
        fileBytes_(fileBytes),
        rowsLeft_(std::max(kLeastRows, fileBytes / kLeastRowBytes)),
        context_(context),
        visitor_(visitor),
        workTold_(workTold) {}

  // False once the unpack limit stopped the reading.
  bool read(const Table& table) {
    std::string rowid;
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
      if (std::none_of(table.columns.begin(), table.columns.end(),
                       [&](const std::string& c) { return sameIgnoringCase(c, candidate); })) {
        rowid = candidate;
        break;
      }
    }
    std::string select = "SELECT " + rowid;
    // A value's type and length come from its row's header, without its
    // bytes.
    for (const auto& c : table.columns) {
      select += ", typeof(" + quoted(c) + "), length(" + quoted(c) + ")";
    }
    select += " FROM " + quoted(table.name);
    // A table WITHOUT ROWID (or one whose columns take all three names) has
    // no row id to open a BLOB by.
    if (rowid.empty()) return readWhole(table);
    if (const Statement s = prepare(select)) return readByRowid(table, s.get());
    return readWhole(table);
  }

 private:
  Statement prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    return Statement(s);
  }

  void stopped(const Table& table, const std::string& last) {
    context_.note({Note::Kind::Stopped, last.empty() ? table.name : last, -1, 1,
                   sqlite3_errmsg(db_)});
  }

  bool readByRowid(const Table& table, sqlite3_stmt* s) {
    std::string last;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) {
        stopped(table, last);
        return true;
      }
      if (!anotherRow()) return true;
      const sqlite3_int64 row = sqlite3_column_int64(s, 0);
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const int column = 2 * static_cast<int>(i) + 1;
        if (text(s, column) != "blob") continue;
        const std::string name =
            table.name + '/' + std::to_string(row) + '/' + table.columns[i];
        // One that claims more than the whole file is damage; opening it
        // would cost SQLite room for the whole claim, row after row.
        if (sqlite3_column_int64(s, column + 1) > fileBytes_) {
          context_.note({Note::Kind::Unreadable, name, -1, 1,
                         "claims more bytes than the database file holds"});
          continue;
        }
        sqlite3_blob* handle = nullptr;
        if (sqlite3_blob_open(db_, "main", table.name.c_str(), table.columns[i].c_str(), row, 0,
                              &handle) != SQLITE_OK) {
          context_.note({Note::Kind::Unreadable, name, -1, 1, sqlite3_errmsg(db_)});
          sqlite3_blob_close(handle);
          continue;
        }
        const Blob blob(handle);
        BlobStream stream(handle, context_);
        if (stream.size() == 0) continue;
        visitor_.inner(name, stream, stream.size());
        if (stream.limitReached()) return false;
        if (stream.error() != SQLITE_OK) {
          context_.note({Note::Kind::Unreadable, name, -1, 1, sqlite3_errstr(stream.error())});
        }
        last = name;
      }
    }
  }

  bool readWhole(const Table& table) {
    std::string select = "SELECT ";
    const std::string limit = std::to_string(kSqliteWholeBlobLimit);
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const std::string c = quoted(table.columns[i]);
      if (i) select += ", ";
      select += "typeof(" + c + ") = 'blob', length(" + c + "), CASE WHEN typeof(" + c +
                ") = 'blob' AND length(" + c + ") <= " + limit + " THEN " + c + " END";
    }
    select += " FROM " + quoted(table.name);
    const Statement s = prepare(select);
    if (!s) {
      context_.note({Note::Kind::Unreadable, table.name, -1, 1, sqlite3_errmsg(db_)});
      return true;
    }
    std::string last;
    for (std::int64_t row = 1;; ++row) {
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) {
        stopped(table, last);
        return true;
      }
      if (!anotherRow()) return true;
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const int at = static_cast<int>(i) * 3;
        if (sqlite3_column_int(s.get(), at) == 0) continue;
        const std::int64_t size = sqlite3_column_int64(s.get(), at + 1);
        if (size == 0) continue;
        const std::string name =
            table.name + "/#" + std::to_string(row) + '/' + table.columns[i];
        if (sqlite3_column_type(s.get(), at + 2) != SQLITE_BLOB) {
          context_.note({Note::Kind::Unreadable, name, -1, 1,
                         "a BLOB of " + std::to_string(size) +
                             " bytes in a table WITHOUT ROWID, above the " +
                             std::to_string(kSqliteWholeBlobLimit) + " read whole"});
          continue;
        }
        if (!context_.unpacked(size)) return false;
        MemoryByteStream stream({static_cast<const char*>(sqlite3_column_blob(s.get(), at + 2)),
                            static_cast<std::size_t>(sqlite3_column_bytes(s.get(), at + 2))});
        visitor_.inner(name, stream, size);
        last = name;
      }
    }
  }

  // False once the database has given more rows than its file holds.
  bool anotherRow() {
    if (rowsLeft_ > 0) {
      --rowsLeft_;
      return true;
    }
    tellWorkSpent(context_, workTold_);
    return false;
  }

  sqlite3* db_;
  std::int64_t fileBytes_;
  std::int64_t rowsLeft_;  // of all its tables
  LayerContext& context_;
  InnerVisitor& visitor_;
  bool& workTold_;
};

// The system's VFS with one change: a read that reaches past the end of
// the file fails, where SQLite's own fills the rest with zeros. A database
// cut short (or cut while it is read) then ends a BLOB where its bytes end,
// instead of handing out zeros as its content. Its files have no shared
// memory and no mapping (version 1 of the file methods): an immutable,
// read-only database needs neither.
struct StrictFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system VFS's file, right after this one
};

sqlite3_vfs* systemVfs(sqlite3_vfs* strict) { return static_cast<sqlite3_vfs*>(strict->pAppData); }
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<StrictFile*>(f)->real; }

const sqlite3_io_methods kStrictMethods = {
    1,
    [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
    [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      const int rc = real(f)->pMethods->xRead(real(f), out, n, at);
      return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
    },
    [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xWrite(real(f), in, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
    [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); },
    [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
    [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const char* strictVfs() {
  static const char* const name = [] {
    static sqlite3_vfs strict;
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    strict.iVersion = 2;
    strict.szOsFile = static_cast<int>(sizeof(StrictFile)) + system->szOsFile;
    strict.mxPathname = system->mxPathname;
    strict.zName = "mabrel-strict";
    strict.pAppData = system;
    strict.xOpen = [](sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                      int* outFlags) {
      auto* f = reinterpret_cast<StrictFile*>(file);
      f->real = reinterpret_cast<sqlite3_file*>(f + 1);
      f->real->pMethods = nullptr;
      const int rc = systemVfs(vfs)->xOpen(systemVfs(vfs), name, f->real, flags, outFlags);
      f->base.pMethods = f->real->pMethods ? &kStrictMethods : nullptr;
      return rc;
    };
    strict.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncDir) {
      return systemVfs(vfs)->xDelete(systemVfs(vfs), name, syncDir);
    };
    strict.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* out) {
      return systemVfs(vfs)->xAccess(systemVfs(vfs), name, flags, out);
    };
    strict.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int n, char* out) {
      return systemVfs(vfs)->xFullPathname(systemVfs(vfs), name, n, out);
    };
    strict.xRandomness = [](sqlite3_vfs* vfs, int n, char* out) {
      return systemVfs(vfs)->xRandomness(systemVfs(vfs), n, out);
    };
    strict.xSleep = [](sqlite3_vfs* vfs, int us) { return systemVfs(vfs)->xSleep(systemVfs(vfs), us); };
    strict.xCurrentTime = [](sqlite3_vfs* vfs, double* now) {
      return systemVfs(vfs)->xCurrentTime(systemVfs(vfs), now);
    };
    strict.xGetLastError = [](sqlite3_vfs* vfs, int n, char* out) {
      return systemVfs(vfs)->xGetLastError(systemVfs(vfs), n, out);
    };
    strict.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* now) {
      return systemVfs(vfs)->xCurrentTimeInt64(systemVfs(vfs), now);
    };
    sqlite3_vfs_register(&strict, 0);
    return strict.zName;
  }();
  return name;
}

// What SQLite may do for one database: kProgressSteps virtual-machine steps
// between calls of the progress handler, and as many calls as the file's
// size allows (a damaged file can make one lookup run for ever). Far more
// than reading every BLOB of a real database of that size takes.
constexpr int kProgressSteps = 100000;
constexpr sqlite3_int64 kSqliteHeapLimit = sqlite3_int64{48} << 20;
constexpr std::int64_t kLeastProgressCalls = 20;
constexpr std::int64_t kFileBytesPerProgressCall = 4096;

struct Progress {
  LayerContext& context;
  std::int64_t callsLeft;
  bool told = false;
};

// Lets the front end breathe, and interrupts SQLite once its budget is spent.
int onProgress(void* data) {
  auto& progress = *static_cast<Progress*>(data);
  progress.context.pump();
  if (progress.callsLeft > 0) {
    --progress.callsLeft;
    return 0;
  }
  tellWorkSpent(progress.context, progress.told);
  return 1;
}

}  // namespace

int SqliteLayer::bid(std::string_view head) const { return head.starts_with(kMagic) ? 100 : 0; }

void SqliteLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  const std::optional<std::string> path = input.file();
  if (!path) return;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(immutableUri(*path).c_str(), &handle,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, strictVfs());
  const Db db(handle);
  if (rc != SQLITE_OK) {
    context.note({Note::Kind::Unreadable, "", -1, 1,
                  handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)});
    return;
  }
  // A bounded cache, no mapping of the file, and nothing in the file (its
  // schema's views or triggers) allowed to run functions of its choice. The
  // schema counted as writable only so that SQLite reads what it can of a
  // damaged file (one cut short, a schema that does not parse) rather than
  // refusing it whole: nothing can be written through a read-only, immutable
  // connection.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  sqlite3_exec(handle, "PRAGMA cache_size = -2048; PRAGMA mmap_size = 0; PRAGMA query_only = 1",
               nullptr, nullptr, nullptr);
  std::int64_t fileSize = 0;
  try {
    fileSize = SourceFile(*path).length();
  } catch (const std::exception&) {
    // SQLite has opened it; the least budget then.
  }
  Progress progress{context,
                    std::max(kLeastProgressCalls, fileSize / kFileBytesPerProgressCall)};
  sqlite3_progress_handler(handle, kProgressSteps, onProgress, &progress);
  // No value of the file is longer than the file: one that claims more is
  // damage, which SQLite would otherwise make room for (up to a gigabyte)
  // before finding its pages missing, again for every row that holds it.
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH,
                static_cast<int>(std::clamp<std::int64_t>(fileSize, 1 << 20, 1 << 30)));
  // SQLite makes room for a value's claimed length before it reads it (the
  // length check comes later), so a damaged row claiming a gigabyte costs
  // that much zeroed memory at every lookup. The program is SQLite's only
  // user: all of SQLite's memory together stays within the run's bound, and
  // such a lookup fails at once.
  sqlite3_hard_heap_limit64(kSqliteHeapLimit);

  std::vector<Table> tables;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT name, sql FROM sqlite_master WHERE type = 'table'", -1,
                           &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      context.note({Note::Kind::Unreadable, "", -1, 1, sqlite3_errmsg(handle)});
      return;
    }
    const Statement schema(s);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      const std::string sql = text(s, 1);
      if (sql.size() >= 14 && sameIgnoringCase(std::string_view(sql).substr(0, 14), "CREATE VIRTUAL")) {
        continue;
      }
      tables.push_back({text(s, 0), {}});
    }
    if (step != SQLITE_DONE) context.note({Note::Kind::Stopped, "", -1, 1, sqlite3_errmsg(handle)});
  }
  for (auto& table : tables) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, ("PRAGMA table_info(" + quoted(table.name) + ")").c_str(), -1,
                           &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      context.note({Note::Kind::Unreadable, table.name, -1, 1, sqlite3_errmsg(handle)});
      continue;
    }
    const Statement info(s);
    while (sqlite3_step(s) == SQLITE_ROW) table.columns.push_back(text(s, 1));
  }

  Reader reader(handle, fileSize, context, visitor, progress.told);
  for (const auto& table : tables) {
    if (table.columns.empty()) continue;
    if (!reader.read(table)) return;
  }
}

}  // namespace mabrel
