// SqliteLayer: the BLOBs of an SQLite database, each whole.
//
// A BLOB longer than what fits in its page spills into a chain of overflow
// pages, each behind a pointer to the next, so a picture stored in a browser's
// cache, a phone's message store or a photo catalogue lies in the file's
// bytes in pieces. This layer reads the database with SQLite itself and
// yields every BLOB value of every table as one stream.
//
// Finds: every value of type BLOB in every ordinary table of the main schema
// (the shadow tables of virtual ones included; virtual tables themselves are
// not queried). Text, numbers and NULLs are not yielded.
//
// Names: TABLE/ROWID/COLUMN ("images/12/data"); in a table WITHOUT ROWID,
// which has no row ids, TABLE/#N/COLUMN with N the row's place in the table's
// key order from 1. Table and column names are as the schema spells them,
// '/' included.
//
// Bounds: the database is opened read-only and immutable (no lock, no
// journal, no -wal or -shm file read or written beside the source: what sits
// only in a -wal file is not seen), with a page cache of 2 MiB and memory
// mapping off, through a VFS on which a read past the file's end fails
// (SQLite's own fills it with zeros, which a BLOB of a file cut short would
// hand out as its bytes). A BLOB in a rowid table is read in pieces as the visitor
// reads it (sqlite3_blob_read), each piece counted against the unpack limit;
// a BLOB in a table WITHOUT ROWID can only be had whole, so those above
// kSqliteWholeBlobLimit are not read (a note says so). A damaged database
// gives what SQLite can read of it: a table whose reading fails is noted
// (Stopped, after the last value yielded from it) and the next is read.
#pragma once

#include <cstdint>

#include "extract/layers/layer.h"

namespace mabrel {

// The largest BLOB of a table WITHOUT ROWID that is read (whole, in memory).
inline constexpr std::int64_t kSqliteWholeBlobLimit = 16 << 20;

class SqliteLayer final : public Layer {
 public:
  std::string_view name() const override { return "sqlite"; }
  // 100 for "SQLite format 3\0" at the start, else 0.
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
};

}  // namespace mabrel
