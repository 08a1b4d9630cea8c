// ArchiveRule: the segment-walking rule over a source's own bytes and over
// every member of the archives and compressed streams in it: the walk
// (LayerWalk) with the archive layer alone, its notes as a report.
//
// The source's own bytes are scanned first, as AnyJpegScanner scans a file,
// and their pictures keep its numbers and offsets. Then, when the source is
// an archive or a compressed stream, every member (ArchiveReader) is scanned
// as a stream, and its pictures go on with the numbering, handed to
// ScanHost::streamImageFound with their bytes and the member's path. A
// member picture that is byte for byte one the source's own scan found (a
// member stored without compression) is left out, so no picture comes twice.
//
// Progress is told in the source's bytes: the own scan fills the first half
// of the range and the members the second, by how far libarchive has read
// the source (the whole range when the source is no archive).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "extract/any_jpeg_scanner.h"
#include "extract/archive/archive_reader.h"

namespace mabrel {

struct ArchiveRuleReport {
  AnyJpegSummary own;  // the source's own bytes
  std::int64_t memberPictures = 0;
  std::int64_t memberIncomplete = 0;
  std::int64_t duplicates = 0;  // member pictures left out as found already
  bool archive = false;         // the source is an archive or a compressed stream
  ArchiveReport archives;
};

class ArchiveRule {
 public:
  // An incomplete picture at `offset` of `member`; those in the source's own
  // bytes go to ScanHost::incompleteFound.
  using IncompleteFound = std::function<void(std::string_view member, std::int64_t offset)>;

  explicit ArchiveRule(ArchiveLimits limits = {},
                       std::size_t history = AnyJpegScanner::kDefaultHistory,
                       AnyJpegScanner scanner = AnyJpegScanner())
      : limits_(limits), history_(history), scanner_(scanner) {}

  // Scans the first `length` bytes of the file at `path` and its members.
  // Throws std::system_error when the source's own bytes cannot be read; what
  // cannot be read inside is in the report.
  ArchiveRuleReport scan(const std::string& path, std::int64_t length, ScanHost& host,
                         const IncompleteFound& incompleteFound = {}) const;

 private:
  ArchiveLimits limits_;
  std::size_t history_;
  AnyJpegScanner scanner_;
};

}  // namespace mabrel
