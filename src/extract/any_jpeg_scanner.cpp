// The segment walk over a sliding window of the source.
//
// Four pieces work together here:
//  - SourceReader reads stretches of the source, opening it only while reading;
//  - ByteWindow holds the bytes [base, end) and reads on in blocks, keeping
//    only the few bytes a caller still looks at, so nothing grows with a
//    picture's size;
//  - Scan searches for FF D8 FF, walks each candidate, and remembers the
//    candidates it passes inside a walk, because a failed walk has to be
//    followed by a search from one byte after its start, possibly far behind
//    the window by then;
//  - FailedWalks (failed_walks.h) remembers where failed walks went, so that
//    walks joining their paths fail at once.
#include "extract/any_jpeg_scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "extract/byte_search.h"
#include "extract/failed_walks.h"
#include "extract/source_file.h"

namespace mabrel {
namespace {

using Byte = unsigned char;

constexpr Byte kMarkerByte = 0xFF;
constexpr Byte kSoi = 0xD8;
constexpr Byte kEoi = 0xD9;
constexpr Byte kSos = 0xDA;
constexpr Byte kTem = 0x01;

// Bytes kept before the first one still needed, so that a picture start
// (FF D8 FF) beginning among the dropped bytes can still be recognised.
constexpr std::int64_t kStartLookahead = 2;
// After a jump the window reads small at first: a walk that restarts far
// behind usually fails or ends within a few bytes.
constexpr std::int64_t kFirstReadAfterJump = 64 * 1024;

bool isFrameHeader(Byte m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

bool isRestart(Byte m) { return m >= 0xD0 && m <= 0xD7; }

bool endsEntropyData(const Byte* q) {
  return q[0] == kMarkerByte && q[1] != 0x00 && !isRestart(q[1]);
}

// The first picture start FF D8 FF beginning in [from, stop), or nullptr; the
// two bytes after stop must be readable.
const Byte* findStart(const Byte* from, const Byte* stop) {
  // Starts often lie close together (pictures chained through their
  // segments, a start right after a failed walk's): the first bytes are
  // looked at an FF at a time, where a wide search costs more to set up than
  // it saves.
  const Byte* const near = from + std::min<std::ptrdiff_t>(stop - from, 256);
  for (const Byte* hit = from;
       (hit = static_cast<const Byte*>(
            std::memchr(hit, kMarkerByte, static_cast<std::size_t>(near - hit)))) != nullptr;
       ++hit) {
    if (hit[1] == kSoi && hit[2] == kMarkerByte) return hit;
  }
  from = near;
  while (from < stop) {
    const std::int64_t at = findBytePair(from, stop - from, kMarkerByte, kSoi);
    if (at < 0) return nullptr;
    if (from[at + 2] == kMarkerByte) return from + at;
    from += at + 1;
  }
  return nullptr;
}

// The first FF in [from, stop) that may end entropy-coded data: one followed
// by anything but 00 or D0-D7, or one in the last place, whose follower is
// not in view. stop when there is none. This search carries most of a scan:
// it runs at the widest compares the processor has (byte_search.h).
const Byte* findEntropyEnd(const Byte* from, const Byte* stop) {
  return from + mabrel::findEntropyEnd(from, stop - from);
}

// Where the scan's bytes come from. A stream that can seek (a file) is read
// by position, as the window asks; a forward-only one (an archive member) goes
// through a ring holding the last `history` bytes read, from which the window's
// jumps back are served and pictures are handed out. Bytes asked for that have
// already left the ring read as zeros, so a walk there fails.
class SourceReader {
 public:
  SourceReader(ByteStream& stream, std::size_t history, bool forwardOnly, std::vector<char>& ring)
      : stream_(stream),
        capacity_(history),
        forwardOnly_(forwardOnly),
        ring_(ring),
        lead_(pageLead(ring.data())) {}

  bool forwardOnly() const { return forwardOnly_; }

  // Reads up to n bytes at offset into dst; returns how many, fewer only at
  // the end of the stream.
  std::size_t read(std::int64_t offset, char* dst, std::size_t n) {
    bytesRead_ += static_cast<std::int64_t>(n);
    if (!forwardOnly_) {
      if (!stream_.seek(offset)) throw std::logic_error("AnyJpegScanner: the stream cannot seek");
      std::size_t done = 0;
      while (done < n) {
        const std::size_t got = stream_.read(dst + done, n - done);
        if (got == 0) break;
        done += got;
      }
      return done;
    }
    std::size_t done = 0;
    const std::int64_t oldest = end_ - held();
    if (offset < oldest) {
      done = static_cast<std::size_t>(std::min<std::int64_t>(oldest - offset, n));
      std::memset(dst, 0, done);
    }
    while (done < n) {
      const std::int64_t at = offset + static_cast<std::int64_t>(done);
      if (at < end_) {
        const std::size_t index = indexOf(at);
        const std::size_t take =
            std::min({n - done, static_cast<std::size_t>(end_ - at), size_ - index});
        std::memcpy(dst + done, ringData() + index, take);
        done += take;
      } else if (!pull(static_cast<std::size_t>(
                     std::max<std::int64_t>(at - end_ + 1, static_cast<std::int64_t>(n - done))))) {
        break;
      }
    }
    return done;
  }

  // The bytes [start, start + length) when the ring still holds all of them.
  std::optional<PictureBytes> held(std::int64_t start, std::int64_t length) const {
    if (start < end_ - held() || start + length > end_) return std::nullopt;
    const std::size_t index = indexOf(start);
    const auto n = static_cast<std::size_t>(length);
    const std::size_t first = std::min(n, size_ - index);
    return PictureBytes{{ringData() + index, first}, {ringData(), n - first}};
  }

  void close() { stream_.pause(); }

  std::int64_t bytesRead() const { return bytesRead_; }

 private:
  std::int64_t held() const { return std::min<std::int64_t>(end_, size_); }
  std::size_t indexOf(std::int64_t pos) const {
    return static_cast<std::size_t>(pos % static_cast<std::int64_t>(size_));
  }

  // Reads about `want` more bytes from the stream into the ring (at most to
  // its end, where it wraps); false at the stream's end. The ring grows up to
  // its capacity while it has not wrapped, so short streams take little.
  bool pull(std::size_t want) {
    if (static_cast<std::size_t>(end_) >= size_ && size_ < capacity_) {
      const std::size_t grown =
          std::max({size_ * 2, std::size_t{64} << 10, static_cast<std::size_t>(end_) + want});
      size_ = std::min(grown, capacity_);
      if (ring_.size() < size_ + kPage) {
        // The bytes so far (the ring has not wrapped) move with the page.
        const std::size_t oldLead = lead_;
        ring_.resize(size_ + kPage);
        lead_ = pageLead(ring_.data());
        if (lead_ != oldLead) {
          std::memmove(ring_.data() + lead_, ring_.data() + oldLead,
                       static_cast<std::size_t>(end_));
        }
      }
    }
    const std::size_t index = indexOf(end_);
    const std::size_t n = std::min(want, size_ - index);
    const std::size_t got = stream_.read(ringData() + index, n);
    end_ += static_cast<std::int64_t>(got);
    return got > 0;
  }

  // The ring begins at a page boundary of its storage, so that a stream
  // read from a file into it lands at the same place in a page as in the
  // file's (a file's data begins on a sector). The kernel's copy slows up to
  // fourfold when its target lies a few bytes past that place, as it did at
  // the 16 bytes past a page where the storage's own bytes begin.
  static constexpr std::size_t kPage = 4096;
  static std::size_t pageLead(const char* storage) {
    return (kPage - reinterpret_cast<std::uintptr_t>(storage) % kPage) % kPage;
  }
  char* ringData() { return ring_.data() + lead_; }
  const char* ringData() const { return ring_.data() + lead_; }

  ByteStream& stream_;
  const std::size_t capacity_;
  const bool forwardOnly_;
  // The ring's storage, possibly left from an earlier scan and larger than
  // the size_ bytes in use, which begin lead_ bytes into it.
  std::vector<char>& ring_;
  std::size_t lead_;
  std::size_t size_ = 0;
  // Bytes read from a forward-only stream so far; the ring holds the last
  // held() of them.
  std::int64_t end_ = 0;
  std::int64_t bytesRead_ = 0;
};

// Hears about the window's reading, so the scan can act before bytes go.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // Bytes [from, to) are about to leave the window; [to, to + 2) stay readable.
  virtual void dropping(std::int64_t from, std::int64_t to) = 0;
  // A block has been read while the caller waited at `position`.
  virtual void blockRead(std::int64_t position) = 0;
};

// The bytes [base, end) of the source's first `length` bytes.
class ByteWindow {
 public:
  ByteWindow(SourceReader& file, std::int64_t length, std::size_t blockSize,
             WindowListener& listener, AnyJpegScanner::Memory& memory)
      : file_(file),
        listener_(listener),
        length_(length),
        blockSize_(static_cast<std::int64_t>(blockSize)),
        readSize_(blockSize_) {
    current_.storage = &memory.current;
    aside_.storage = &memory.aside;
    allocate(current_);
  }

  std::int64_t base() const { return current_.base; }
  std::int64_t length() const { return length_; }
  std::int64_t end() const { return current_.end; }
  // Valid until the next fetch or jumpTo.
  const Byte* at(std::int64_t pos) const { return current_.first + (pos - current_.base); }

  // Makes [pos, pos + count) readable, reading on from end() as far as
  // needed; pos must not lie before the window. False when the source ends
  // first.
  bool fetch(std::int64_t pos, std::int64_t count) {
    while (pos + count > current_.end) {
      if (current_.end >= length_) return false;
      refill(std::min(pos, current_.end));
    }
    return true;
  }

  // Makes pos the place the window reads on from: nothing changes when pos
  // lies inside it; otherwise it is emptied, without reading what lies
  // between. The first jump back sets the bytes in view aside, and a later
  // jump into them takes them up again: after the walks that a failed walk
  // leaves behind, the search comes back there without reading it again.
  void jumpTo(std::int64_t pos) {
    if (current_.holds(pos)) return;
    if (aside_.end > aside_.base && aside_.holds(pos)) {
      std::swap(current_, aside_);
      aside_.base = aside_.end = 0;
      readSize_ = blockSize_;
      return;
    }
    if (pos < current_.base && aside_.end == aside_.base && current_.end > current_.base) {
      if (!aside_.block) allocate(aside_);
      std::swap(current_, aside_);
    } else if (pos > aside_.end) {
      aside_.base = aside_.end = 0;
    }
    current_.first = current_.block;
    current_.base = current_.end = pos;
    readSize_ = std::min(blockSize_, kFirstReadAfterJump);
  }

 private:
  // One buffer of bytes [base, end), which begin at `first`. Blocks are read
  // to `block`, aligned for the system's copy (a misaligned read target can
  // halve its speed); the few bytes kept from before go just ahead of it.
  struct Span {
    std::vector<unsigned char>* storage = nullptr;
    Byte* block = nullptr;
    Byte* first = nullptr;
    std::int64_t base = 0;
    std::int64_t end = 0;
    bool holds(std::int64_t pos) const { return pos >= base && pos <= end; }
  };
  static constexpr std::size_t kAlign = 64;

  void allocate(Span& span) const {
    const std::size_t size = static_cast<std::size_t>(blockSize_) + 3 * kAlign;
    if (span.storage->size() < size) span.storage->resize(size);
    const auto address = reinterpret_cast<std::uintptr_t>(span.storage->data());
    span.block = span.storage->data() + ((kAlign - address % kAlign) % kAlign) + kAlign;
    span.first = span.block;
  }

  void refill(std::int64_t keepFrom) {
    Span& s = current_;
    const std::int64_t newBase = std::max(s.base, keepFrom - kStartLookahead);
    if (newBase > s.base) listener_.dropping(s.base, newBase);
    const auto kept = static_cast<std::size_t>(s.end - newBase);
    std::memmove(s.block - kept, s.first + (newBase - s.base), kept);
    s.first = s.block - kept;
    s.base = newBase;
    const std::int64_t n = std::min(readSize_, length_ - s.end);
    const auto want = static_cast<std::size_t>(n);
    const std::size_t got = file_.read(s.end, reinterpret_cast<char*>(s.block), want);
    if (got < want) {
      // A file reads as zeros past its end, up to the length it was scanned
      // with; a stream ends where its bytes do.
      if (file_.forwardOnly()) {
        length_ = s.end + static_cast<std::int64_t>(got);
      } else {
        std::memset(s.block + got, 0, want - got);
      }
    }
    s.end += file_.forwardOnly() ? static_cast<std::int64_t>(got) : n;
    readSize_ = std::min(readSize_ * 2, blockSize_);
    listener_.blockRead(keepFrom);
  }

  SourceReader& file_;
  WindowListener& listener_;
  // Known for a file; for a stream, unknown (the largest value) until its end
  // is read.
  std::int64_t length_;
  const std::int64_t blockSize_;
  std::int64_t readSize_;
  Span current_;
  // Bytes set aside by a jump back; none when its base equals its end.
  Span aside_;
};

// One scan: the search, the walk, and the starts met on the way.
class Scan final : public WindowListener {
 public:
  Scan(ByteStream& stream, bool forwardOnly, std::size_t history, std::int64_t length,
       std::size_t blockSize, std::size_t startMemory, std::size_t walkMemory, ScanHost& host,
       const AnyJpegScanner::StreamPictureFound* streamPicture, AnyJpegScanner::Memory* memory)
      : memory_(memory ? *memory : ownMemory_),
        file_(stream, history, forwardOnly, memory_.ring),
        window_(file_, length, blockSize, *this, memory_),
        startMemory_(startMemory),
        host_(host),
        streamPicture_(streamPicture),
        failed_(walkMemory, walkMemory / 4) {}

  AnyJpegSummary run() {
    AnyJpegSummary summary;
    std::int64_t from = 0;
    for (;;) {
      const std::int64_t start = nextStart(from);
      if (start < 0) break;
      // A walk through a file may be a picture being found: the host hears
      // of it as the walk reads on (see blockRead).
      walkStart_ = file_.forwardOnly() ? -1 : start;
      const std::int64_t end = walk(start);
      walkStart_ = -1;
      file_.close();
      const std::optional<PictureBytes> bytes =
          end > 0 && file_.forwardOnly() ? file_.held(start, end - start) : std::nullopt;
      if (end > 0 && file_.forwardOnly() && !bytes) {
        // Whole, but longer than the history: its first bytes are gone.
        ++summary.tooLong;
        host_.incompleteFound(start);
        from = end;
      } else if (end > 0) {
        while (!starts_.empty() && starts_.front() < end) starts_.pop_front();
        ++summary.pictures;
        if (bytes) {
          (*streamPicture_)(StreamPicture{summary.pictures, start, {}, *bytes});
        } else {
          host_.imageFound(summary.pictures, start, end - start);
        }
        report(end);
        from = end;
      } else {
        ++summary.incomplete;
        host_.incompleteFound(start);
        from = start + 1;
      }
    }
    report(window_.length());
    summary.length = window_.length();
    summary.bytesRead = file_.bytesRead();
    summary.markersWalked = markersWalked_;
    return summary;
  }

 private:
  // The first FF D8 FF at or after `from`, or -1. Starts already met inside
  // an earlier walk come from the list; up to frontier_ there are no others.
  std::int64_t nextStart(std::int64_t from) {
    while (!starts_.empty() && starts_.front() < from) starts_.pop_front();
    if (!starts_.empty()) {
      const std::int64_t start = starts_.front();
      starts_.pop_front();
      window_.jumpTo(start);
      return start;
    }
    from = std::max(from, frontier_);
    window_.jumpTo(from);
    for (;;) {
      if (!window_.fetch(from, 3)) return -1;
      const std::int64_t stop = window_.end() - 2;
      const Byte* bytes = window_.at(from);
      if (const Byte* hit = findStart(bytes, window_.at(stop))) return from + (hit - bytes);
      from = stop;
    }
  }

  // Walks the picture starting at `start`: the offset just past its FF D9,
  // or -1 when the walk fails.
  std::int64_t walk(std::int64_t start) {
    walking_ = true;
    frontier_ = std::max(frontier_, start + 1);
    std::int64_t p = start + 2;
    failed_.beginWalk(p);
    const bool whole = walkSegments(p);
    if (!whole) failed_.walkFailed();
    // The starts among the bytes a failed walk has passed are noted now,
    // while its stretches of entropy-coded data are known, so that the
    // search after it need not go through them again.
    if (!whole) noteWalked(window_.base(), std::min(p, window_.end() - kStartLookahead));
    walking_ = false;
    vetted_.clear();
    return whole ? p : -1;
  }

  // Moves p from the FF of the first marker after FF D8 to just past FF D9:
  // true. False when the walk fails, with p where it stopped.
  bool walkSegments(std::int64_t& p) {
    bool frame = false;
    bool scan = false;
    for (;;) {
      // A long walk over bytes already in view (a run of restart markers,
      // say) reads nothing, so it could starve the host.
      if (++stepsSinceReport_ == kStepsPerReport) report(lastProgress_);
      ++markersWalked_;
      const auto level = !frame  ? FailedWalks::Nothing
                         : !scan ? FailedWalks::Frame
                                 : FailedWalks::FrameAndScan;
      if (failed_.knownToFail(p, level)) return false;
      if (!window_.fetch(p, 2)) return false;
      const Byte* b = window_.at(p);
      if (b[0] != kMarkerByte) return false;
      const Byte m = b[1];
      if (m == kMarkerByte) {  // fill byte
        ++p;
        continue;
      }
      if (m == 0x00 || m == kSoi) return false;
      if (m == kEoi) {
        if (!frame || !scan) return false;
        p += 2;
        return true;
      }
      if (isRestart(m) || m == kTem) {
        p += 2;
        continue;
      }
      if (m == kSos && !frame) return false;
      if (!window_.fetch(p, 4)) return false;
      b = window_.at(p);
      const int length = b[2] << 8 | b[3];
      if (length < 2) return false;
      p += 2 + length;
      if (isFrameHeader(m)) frame = true;
      if (m == kSos) {
        scan = true;
        if (!skipEntropyData(p)) return false;
      }
    }
  }

  // Moves p from the first byte of entropy-coded data to the FF of the marker
  // that ends it. False when the source ends first.
  bool skipEntropyData(std::int64_t& p) {
    if (vetted_.size() == kVettedStretches) vetted_.pop_front();
    vetted_.push_back({p, p});
    for (;;) {
      if (!window_.fetch(p, 1)) return false;
      const Byte* b = window_.at(p);
      p += findEntropyEnd(b, window_.at(window_.end())) - b;
      vetted_.back().end = p;
      if (p == window_.end()) continue;
      // An FF in the window's last byte: its follower decides.
      if (!window_.fetch(p, 2)) return false;
      if (endsEntropyData(window_.at(p))) return true;
      p += 2;
      vetted_.back().end = p;
    }
  }

  // Before bytes of a walk leave the window, the picture starts among them
  // are noted, so a search after a failed walk needs no reading to pass
  // them. Entropy-coded data just walked holds none: each FF in it is
  // followed by 00 or D0-D7.
  void dropping(std::int64_t from, std::int64_t to) override {
    if (walking_) noteWalked(from, to);
  }

  // Notes the starts in [frontier_, to) when frontier_ lies in [from, to),
  // the bytes still in view, skipping the stretches of entropy-coded data.
  void noteWalked(std::int64_t from, std::int64_t to) {
    if (frontier_ < from || frontier_ >= to) return;
    for (const Stretch& stretch : vetted_) {
      if (stretch.end <= frontier_) continue;
      if (stretch.begin >= to) break;
      if (!noteStarts(std::min(stretch.begin, to))) return;
      frontier_ = std::max(frontier_, std::min(stretch.end, to));
    }
    noteStarts(to);
    // The last stretch stays: the walk may still be extending it.
    while (vetted_.size() > 1 && vetted_.front().end <= frontier_) vetted_.pop_front();
  }

  // Notes the starts in [frontier_, to) and moves frontier_ to `to`; when
  // the list is full it stops at the start that did not fit and says so.
  bool noteStarts(std::int64_t to) {
    if (frontier_ >= to) return true;
    const Byte* const stop = window_.at(to);
    for (const Byte* hit = window_.at(frontier_); (hit = findStart(hit, stop)) != nullptr; ++hit) {
      const std::int64_t start = frontier_ + (hit - window_.at(frontier_));
      if (starts_.size() >= startMemory_) {
        frontier_ = start;
        return false;
      }
      starts_.push_back(start);
    }
    frontier_ = to;
    return true;
  }

  void blockRead(std::int64_t position) override {
    // The walk waits for bytes at `position`: a picture it finds ends past it.
    if (walkStart_ >= 0 && position > walkStart_) {
      file_.close();
      host_.pictureMayBegin(walkStart_, std::min(position, window_.length()));
    }
    report(position);
  }

  void report(std::int64_t position) {
    stepsSinceReport_ = 0;
    lastProgress_ = std::max(lastProgress_, std::min(position, window_.length()));
    file_.close();
    host_.progress(lastProgress_);
    host_.pumpEvents();
  }

  // The start of the walk under way through a file, or -1.
  std::int64_t walkStart_ = -1;
  AnyJpegScanner::Memory ownMemory_;
  AnyJpegScanner::Memory& memory_;
  SourceReader file_;
  ByteWindow window_;
  const std::size_t startMemory_;
  ScanHost& host_;
  // Null for a file, whose pictures go to the host by offset.
  const AnyJpegScanner::StreamPictureFound* streamPicture_;

  // Every picture start in [the current search position, frontier_) is in
  // starts_, in increasing order.
  std::deque<std::int64_t> starts_;
  std::int64_t frontier_ = 0;
  bool walking_ = false;
  // The last stretches of entropy-coded data of the current walk, checked
  // as they were walked, in increasing order: no start lies in them.
  struct Stretch {
    std::int64_t begin;
    std::int64_t end;
  };
  static constexpr std::size_t kVettedStretches = 16;
  std::deque<Stretch> vetted_;
  // The markers that earlier failed walks passed: a walk that reaches one
  // of them having seen no more fails there.
  FailedWalks failed_;
  std::int64_t markersWalked_ = 0;
  std::int64_t lastProgress_ = 0;
  // Markers walked since the host last heard from the scan.
  static constexpr std::uint32_t kStepsPerReport = 1 << 16;
  std::uint32_t stepsSinceReport_ = 0;
};

}  // namespace

AnyJpegScanner::AnyJpegScanner(std::size_t blockSize, std::size_t startMemory,
                               std::size_t walkMemory)
    : blockSize_(blockSize), startMemory_(startMemory), walkMemory_(walkMemory) {
  if (blockSize_ == 0 || startMemory_ == 0) {
    throw std::invalid_argument("AnyJpegScanner: block size and start memory must be 1 or more");
  }
  if (walkMemory_ < 8) throw std::invalid_argument("AnyJpegScanner: walk memory must be 8 or more");
}

AnyJpegSummary AnyJpegScanner::scan(const std::string& path, std::int64_t length,
                                    ScanHost& host) const {
  FileByteStream file(path);
  return scan(file, length, host);
}

AnyJpegSummary AnyJpegScanner::scan(ByteStream& file, std::int64_t length, ScanHost& host) const {
  Scan scan(file, false, 0, std::max<std::int64_t>(length, 0), blockSize_, startMemory_,
            walkMemory_, host, nullptr, nullptr);
  return scan.run();
}

AnyJpegSummary AnyJpegScanner::scanStream(ByteStream& stream, ScanHost& host,
                                          const StreamPictureFound& pictureFound,
                                          std::size_t history, Memory* memory) const {
  if (!pictureFound)
    throw std::invalid_argument("AnyJpegScanner: a stream scan needs pictureFound");
  // The window's jumps back reach at most the block set aside and one in view.
  history = std::max(history, 2 * blockSize_);
  Scan scan(stream, true, history, std::numeric_limits<std::int64_t>::max(), blockSize_,
            startMemory_, walkMemory_, host, &pictureFound, memory);
  return scan.run();
}

}  // namespace mabrel
