// ReferenceScanner: the chunk/carry scan written out the slow, obvious way, as
// the yardstick the tests hold JpegScanner against.
//
// It keeps the scan's own vocabulary and 1-based buffer positions, builds a
// fresh buffer of carry + n + 4 bytes for every chunk (zeros past the end of
// the file) and searches that whole buffer, overlap included, from scratch
// every time. Nothing is remembered between chunks but carry and moreFlg. This
// makes it quadratic in the carry, which is why it lives in tests only: its one
// job is to be obviously right, so that any difference in the event sequence
// points at the fast scanner.
//
// Like JpegScanner it reports through ScanHost with 0-based file offsets, and
// it never treats an identifier as a match when its picture would begin before
// the file's first byte; the search goes on at the next position instead, so no
// read before the file's start can happen.
#pragma once

#include <cstdint>
#include <string>

#include "extract/jpeg_scanner.h"

namespace mabrel {

class ReferenceScanner {
 public:
  static constexpr std::int64_t kChunkSize = 200000;

  // How often the scan went down some of its rarer paths. The differential
  // test sums these over its sources to show that they were all exercised.
  struct Stats {
    std::int64_t carriesSet = 0;            // a picture's frame header or end marker missing
    std::int64_t identifiersInOverlap = 0;  // an identifier used at position D + 1 or later
    std::int64_t identifiersSkipped = 0;    // an identifier too close to the file's start
    std::int64_t carriesKept = 0;           // chunk ended with moreFlg 1, carry > 0, none set
    std::int64_t emptyLastChunks = 0;       // the last chunk had n = 0
  };

  explicit ReferenceScanner(const JpegPatterns& patterns) : patterns_(patterns) {}

  // Same contract as JpegScanner::scan: scans the first `length` bytes of the
  // file at `path`, bytes past the file's end reading as zeros. Throws
  // std::system_error when the file cannot be opened; host exceptions pass
  // through.
  void scan(const std::string& path, std::int64_t length, ScanHost& host);

  // Counters of the last scan.
  const Stats& stats() const { return stats_; }

 private:
  JpegPatterns patterns_;
  Stats stats_;
};

}  // namespace mabrel
