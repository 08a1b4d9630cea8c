// AnyJpegScanner: finds every whole JPEG picture in a source by walking its
// segments, the second rule beside JpegScanner's three fixed patterns.
//
// A picture starts at FF D8 FF. From there the walk goes marker by marker:
// segments with a length (APPn, COM, DQT, DHT, SOFn, DRI, DAC, ...) are
// skipped whole, so a thumbnail inside an APPn segment stays inside its
// picture; RSTn, TEM and fill bytes FF FF are stepped over; after each SOS
// header the entropy-coded data runs to the next FF that is not followed by
// 00 or D0-D7. FF D9 ends the picture, inclusive, once at least one frame
// header (SOF0-3, 5-7, 9-11, 13-15) and one scan have been seen.
//
// A walk fails on a length below 2, on a marker that cannot stand where it
// is (FF D8 inside the picture, FF 00 outside entropy data, SOS before any
// frame header, FF D9 before a frame header and a scan, or anything but FF
// where a marker must begin), and at the end of the source. A failed walk is
// an incomplete picture: it is reported to ScanHost::incompleteFound and the
// search goes on one byte after its FF D8. After a whole picture the search
// goes on right after its FF D9, so pictures never overlap.
//
// The bytes come from a ByteStream: a file (by position), or a forward-only
// stream such as a decompressed archive member (scanStream).
//
// The results reach the same ScanHost that JpegScanner uses, so the
// extraction run can drive either rule: imageFound, progress and pumpEvents
// after every picture, and progress and pumpEvents after every block read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extract/byte_stream.h"
#include "extract/jpeg_scanner.h"

namespace mabrel {

// What one scan did, returned by AnyJpegScanner::scan.
struct AnyJpegSummary {
  std::int64_t pictures = 0;       // imageFound calls made
  std::int64_t incomplete = 0;     // walks that failed
  std::int64_t bytesRead = 0;      // bytes read from the source, for measuring
  std::int64_t markersWalked = 0;  // markers the walks stood at, for measuring
  std::int64_t length = 0;         // of the source scanned (a stream's, once read to its end)
  // Stream scans only: whole pictures longer than the history, whose first
  // bytes had gone when their end was found; also told as incomplete.
  std::int64_t tooLong = 0;
};

// Streams through the source in blocks. Memory stays at two blocks (the one
// in view and one set aside, below), a list of at most startMemory picture
// starts, a table of at most walkMemory markers of failed walks and a few
// words, whatever the size of a picture.
//
// Every byte is read once, except after a failed walk that has gone past the
// block holding its start and passed other picture starts on its way: those
// come from the list (the search between them needs no reading) and each is
// walked again from the source, reading what that walk covers, at first in
// one read of 64 KiB (or of a block, when smaller). The block in view when
// the failed walk stopped is set aside meanwhile, so the search comes back
// to it without reading again. For an ordinary cut picture that is one read
// at its Exif thumbnail.
//
// A walk that reaches a marker an earlier failed walk passed, having seen no
// more of a picture than that walk had there, fails at once (FailedWalks), so
// walks that chain through one another (many FF D8 FF inside segments,
// linked by their lengths) cost about two walks along the chain, not one per
// start: the scan stays linear in the source. Even so, such a source is read
// a few times over, since the walks run ahead of the search. The host is
// called after every 65536 markers walked, however long a walk.
class AnyJpegScanner {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
  // Picture starts remembered inside one failed walk; past that many the
  // remainder is found again by reading.
  static constexpr std::size_t kDefaultStartMemory = 4096;
  // Markers of failed walks remembered.
  static constexpr std::size_t kDefaultWalkMemory = std::size_t{1} << 16;

  // Bytes of a forward-only stream kept for the walks that go back and for
  // handing out pictures whole: the longest picture a stream scan can give.
  static constexpr std::size_t kDefaultHistory = std::size_t{16} << 20;

  // Receives a stream scan's pictures, with their bytes.
  using StreamPictureFound = std::function<void(const StreamPicture& picture)>;

  // blockSize and startMemory must be at least 1, walkMemory at least 8
  // (else std::invalid_argument); small values are for tests.
  explicit AnyJpegScanner(std::size_t blockSize = kDefaultBlockSize,
                          std::size_t startMemory = kDefaultStartMemory,
                          std::size_t walkMemory = kDefaultWalkMemory);

  // Scans the first `length` bytes of the file at `path` (UTF-8). Pictures go
  // to host.imageFound (number from 1, 0-based start, length), each followed
  // by progress (its end) and pumpEvents; every block read is also followed
  // by progress (the offset the scan had reached) and pumpEvents, and the
  // scan ends with progress (length) and pumpEvents. The progress values
  // never decrease and never exceed `length`.
  // host.incompleteFound gets each failed walk's start (the 0-based offset of
  // its FF D8); starts arrive in increasing order, interleaved in file order
  // with the pictures.
  //
  // The file is opened for each stretch of reading and closed before every
  // call to the host. Bytes past the file's actual end read as zeros. Throws
  // std::system_error when the source cannot be opened or read; exceptions
  // thrown by the host propagate unchanged.
  AnyJpegSummary scan(const std::string& path, std::int64_t length, ScanHost& host) const;
  // The same over a stream that can seek (a file read through something
  // that watches the reading); its pause() is called where scan closes the
  // file.
  AnyJpegSummary scan(ByteStream& file, std::int64_t length, ScanHost& host) const;

  // Scans a forward-only stream to its end, as scan does a file, with the
  // same memory plus a ring of the last `history` bytes read (at least two
  // blocks). Pictures go to pictureFound (not to host.imageFound) with their
  // bytes, numbered from 1 with offsets in the stream; the host gets progress
  // (stream offsets), pumpEvents and incompleteFound as in scan. A jump back past the ring
  // reads zeros there, so a picture found only by such a jump is lost (a
  // failed walk over more than `history` bytes with a picture inside it), and
  // a whole picture longer than the ring is told as incomplete and counted in
  // tooLong. stream.pause() is called before every call to the host or
  // pictureFound. Exceptions of the stream, host and pictureFound propagate.
  //
  // A caller scanning many streams (an archive's members) passes the same
  // Memory to each, so that their blocks and rings are allocated (and zeroed
  // by the system) once rather than for every member.
  struct Memory {
    std::vector<unsigned char> current;
    std::vector<unsigned char> aside;
    std::vector<char> ring;
  };
  AnyJpegSummary scanStream(ByteStream& stream, ScanHost& host,
                            const StreamPictureFound& pictureFound,
                            std::size_t history = kDefaultHistory, Memory* memory = nullptr) const;

 private:
  std::size_t blockSize_;
  std::size_t startMemory_;
  std::size_t walkMemory_;
};

}  // namespace mabrel
