// ArchiveReader: the members of the archives and compressed streams in a
// source, through libarchive, nested, streamed and never unpacked to disk.
//
// The source is opened with every format and filter libarchive has (zip and
// the formats built on it, 7z, RAR, LHA, CAB, tar, cpio, ISO 9660, ar, ...;
// gzip, bzip2, xz, zstd, lz4, ... streams, alone or around an archive). Each
// regular member goes to the visitor as a forward-only ByteStream, unless its
// first bytes show an archive or a compressed stream of its own: then it is
// opened in turn, to `maxLevels` archives deep, and its members go to the
// visitor under paths joined with '/'.
//
// Nothing a member does fails the reading: an encrypted member is skipped and
// named, a member whose data cannot be read is named with the reason and the
// reading goes on where the archive allows, and where an archive's headers
// cannot be read any more (damage, truncation) its reading stops and the
// report says after which member. Every byte decompressed, at any level,
// counts against `maxUnpacked`; reaching it ends the whole look inside, so a
// decompression bomb costs bounded time and, as all else here, bounded
// memory (libarchive's buffers and one read block per level).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extract/byte_stream.h"

namespace mabrel {

struct ArchiveLimits {
  static constexpr int kDefaultMaxLevels = 5;
  // Bytes decompressed per source, counting every level; below 0, the
  // default: ten times the source's size, and at least 1 GiB. Pictures do not
  // compress, so real archives of pictures stay far below it, while a bomb
  // (a ratio of hundreds or more) is stopped after seconds.
  std::int64_t maxUnpacked = -1;
  // Archives opened one inside another, the source's own counted.
  int maxLevels = kDefaultMaxLevels;
};

struct ArchiveReport {
  struct Problem {
    std::string member;  // the member's path; for a stop, the last member read ("" before any)
    std::string reason;  // libarchive's words
  };
  std::int64_t members = 0;            // regular members handed to the visitor
  std::int64_t unpacked = 0;           // bytes decompressed, every level
  std::vector<std::string> encrypted;  // members skipped
  std::vector<Problem> unreadable;     // members whose data could not be read (whole)
  std::vector<Problem> stopped;        // archives whose reading stopped early
  bool limitReached = false;           // maxUnpacked ended the reading
};

class MemberVisitor {
 public:
  virtual ~MemberVisitor() = default;
  // One member's bytes from its first on; reading them to the end is not
  // required. `path` is valid during the call.
  virtual void member(const std::string& path, ByteStream& bytes) = 0;
};

class ArchiveReader {
 public:
  // `path` is the source's UTF-8 name.
  ArchiveReader(std::string path, ArchiveLimits limits = {});
  // An archive or a compressed stream read from `input`, forward only, as a
  // member inside another is: a compressed stream's one member is named
  // after `name`, and a stream whose first header cannot be read is told as
  // a stop before any member. `input` must outlive the reader.
  ArchiveReader(ByteStream& input, std::string name, ArchiveLimits limits = {});
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens the source and reads its first header: true when it is an archive
  // or a compressed stream. False for anything else, including a source that
  // cannot be opened (the source's own scan reports that).
  bool open();

  // Hands every member to the visitor (open() first). Exceptions of the
  // visitor propagate.
  ArchiveReport read(MemberVisitor& visitor);

  // Bytes of the source libarchive has read so far: how far the reading is.
  std::int64_t sourcePosition() const;

  // What the reading has found so far: during read() (from the visitor),
  // and after it, also when the visitor's exception ended it.
  const ArchiveReport& report() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `head`, a stream's first bytes, begins like an archive or a
// compressed stream libarchive reads (ISO 9660 needs 32774 bytes to tell).
bool looksLikeArchive(std::string_view head);

}  // namespace mabrel
