// JpegScanner: finds JFIF pictures stored byte for byte inside any file.
//
// The scan looks for three fixed byte patterns and nothing else: the JFIF
// identifier, the baseline frame header FF C0 00 11 after it, and the end
// marker FF D9 after that. A picture runs from 6 bytes before its identifier to
// its end marker inclusive. The source is walked in chunks of kChunkSize bytes
// (K + 1 chunks for a source of L bytes, the last one possibly empty); a picture
// whose frame header or end marker is not yet in view is "carried": the next
// chunk's window begins at the picture's first byte, so it is found again,
// whole, once its end has been read.
//
// Every result goes to a ScanHost, in this order for each picture:
// imageFound, progress, pumpEvents; and after every chunk: progress,
// pumpEvents. The progress value after a chunk is computed with the carry, so
// while a picture is carried it can lie below the true position (even at zero
// or below).
//
// The window arithmetic above is what the events are defined by. The work is
// not: each pattern's search remembers how far it has looked and what it
// found, so carried bytes are neither re-read nor re-searched, the source is
// read about once, and memory stays at about one chunk whatever the carry.
#pragma once

#include <cstdint>
#include <string>

#include "extract/run_notes.h"

namespace mabrel {

struct StreamPicture;

// Receives the scan's results. Offsets are 0-based file offsets.
class ScanHost {
 public:
  virtual ~ScanHost() = default;
  // Picture number `number` (1, 2, ...) occupies `length` bytes from `start`.
  virtual void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) = 0;
  virtual void progress(std::int64_t value) = 0;
  virtual void pumpEvents() = 0;
  // A picture that begins at `start` but that the rule could not find whole;
  // it is not reported by imageFound. Only rules that can tell (the any-JPEG
  // rule) call it; JpegScanner never does.
  virtual void incompleteFound(std::int64_t start) { (void)start; }
  // A picture found in a stream (an archive member) with its bytes, numbered
  // on from imageFound's; rules that read only the file never call it.
  virtual void streamImageFound(const StreamPicture& /*picture*/) {}
  // As streamImageFound, from a caller that holds the picture's bytes in
  // `bytes` (picture.bytes views them) and has no more use for them: a host
  // that keeps the bytes takes these rather than copying them.
  virtual void streamImageFoundOwned(const StreamPicture& picture, std::string&& bytes) {
    (void)bytes;
    streamImageFound(picture);
  }
  // As streamImageFound, for a picture that lies whole in the source (at
  // picture.place, `length` bytes), told without its bytes to a host that
  // takes it so (takesPlacedPictures) and reads them from the source itself,
  // as it reads imageFound's: a caller that would have to keep a copy of the
  // bytes until then need not.
  virtual void placedStreamImageFound(const StreamPicture& picture, std::int64_t length) {
    (void)picture;
    (void)length;
  }
  virtual bool takesPlacedPictures() const { return false; }
  // The rule is looking for the end of a picture that begins at `start` and,
  // if it is one, ends no sooner than `leastEnd`: a host may start copying it
  // before it is found. If the rule does find a picture at `start`, it is the
  // next picture it reports; it may find none there. Rules that cannot tell
  // say nothing, and hosts that do not copy ignore it.
  virtual void pictureMayBegin(std::int64_t start, std::int64_t leastEnd) {
    (void)start;
    (void)leastEnd;
  }
  // Something else the rule has to tell (inside a member, of a check, a
  // limit reached), in the order it arose; the source's own incomplete
  // pictures come through incompleteFound instead. Only the full rule
  // (full_scan.h) calls it.
  virtual void noteFound(const Note& note) { (void)note; }
};

// The three byte patterns, built once by the main window and kept unchanged.
struct JpegPatterns {
  std::string strJpg;   // 4A 46 49 46, "JFIF"
  std::string strSJpg;  // FF C0 00 11
  std::string strEJpg;  // FF D9
};

JpegPatterns buildPatterns();

class JpegScanner {
 public:
  static constexpr std::int64_t kChunkSize = 200000;
  static constexpr std::int64_t kOverlap = 4;
  static constexpr std::int64_t kIdentifierOffset = 6;

  explicit JpegScanner(const JpegPatterns& patterns);

  // Scans the first `length` bytes of the file at `path` (UTF-8), reporting
  // to `host`. The file is opened for each stretch of reading and closed again
  // before every call to the host, so nothing holds it open while the host
  // runs. Bytes past the file's actual end read as zeros. Throws
  // std::system_error when the source cannot be opened or read; exceptions
  // thrown by the host propagate unchanged.
  void scan(const std::string& path, std::int64_t length, ScanHost& host);

  // Bytes the last scan read from the source, for measuring.
  std::int64_t bytesRead() const { return bytesRead_; }

 private:
  JpegPatterns patterns_;
  std::int64_t bytesRead_ = 0;
};

}  // namespace mabrel
