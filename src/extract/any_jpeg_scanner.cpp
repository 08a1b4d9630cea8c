// The segment walk over a sliding window of the source.
//
// Three pieces work together here:
//  - SourceFile reads stretches of the source, opening it only while reading;
//  - ByteWindow holds the bytes [base, end) and reads on in blocks, keeping
//    only the few bytes a caller still looks at, so nothing grows with a
//    picture's size;
//  - Scan searches for FF D8 FF, walks each candidate, and remembers the
//    candidates it passes inside a walk, because a failed walk has to be
//    followed by a search from one byte after its start, possibly far behind
//    the window by then.
#include "extract/any_jpeg_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "settings/path_text.h"

namespace mabrel {
namespace {

using Byte = unsigned char;

constexpr Byte kMarkerByte = 0xFF;
constexpr Byte kSoi = 0xD8;
constexpr Byte kEoi = 0xD9;
constexpr Byte kSos = 0xDA;
constexpr Byte kTem = 0x01;

// Most bytes one fetch asks for: a marker and its two length bytes.
constexpr std::int64_t kMaxFetch = 4;
// Bytes kept before the first one still needed, so that a picture start
// (FF D8 FF) beginning among the dropped bytes can still be recognised.
constexpr std::int64_t kStartLookahead = 2;
// After a jump the window reads small at first: a walk that restarts far
// behind usually fails or ends within a few bytes.
constexpr std::int64_t kFirstReadAfterJump = 64 * 1024;

bool isFrameHeader(Byte m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool isRestart(Byte m) { return m >= 0xD0 && m <= 0xD7; }

const Byte* findMarkerByte(const Byte* from, const Byte* stop) {
  const auto n = static_cast<std::size_t>(stop - from);
  return static_cast<const Byte*>(std::memchr(from, kMarkerByte, n));
}

// The first picture start FF D8 FF beginning in [from, stop), or nullptr; the
// two bytes after stop must be readable.
const Byte* findStart(const Byte* from, const Byte* stop) {
  for (const Byte* hit = from; (hit = findMarkerByte(hit, stop)) != nullptr; ++hit) {
    if (hit[1] == kSoi && hit[2] == kMarkerByte) return hit;
  }
  return nullptr;
}

std::error_code lastError() {
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category())
                   : std::make_error_code(std::io_errc::stream);
}

// The source, opened on the first read of a stretch and closed on request.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path) : path_(path) {}

  // Reads n bytes at offset into dst; bytes past the file's end read as zeros.
  void read(std::int64_t offset, char* dst, std::size_t n) {
    if (!in_.is_open()) open();
    in_.clear();
    errno = 0;
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(dst, static_cast<std::streamsize>(n));
    if (in_.bad()) throw std::system_error(lastError(), "cannot read " + path_);
    const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
    if (got < n) std::memset(dst + got, 0, n - got);
    bytesRead_ += static_cast<std::int64_t>(n);
  }

  void close() {
    if (in_.is_open()) in_.close();
  }

  std::int64_t bytesRead() const { return bytesRead_; }

 private:
  void open() {
    // Unbuffered: every read goes straight into the window's buffer.
    in_.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    in_.open(toPath(path_), std::ios::binary);
    if (!in_.is_open()) throw std::system_error(lastError(), "cannot open " + path_);
  }

  std::string path_;
  std::ifstream in_;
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
  ByteWindow(SourceFile& file, std::int64_t length, std::size_t blockSize,
             WindowListener& listener)
      : file_(file),
        listener_(listener),
        length_(length),
        blockSize_(static_cast<std::int64_t>(blockSize)),
        readSize_(blockSize_),
        buffer_(blockSize + kMaxFetch + kStartLookahead) {}

  std::int64_t end() const { return end_; }
  // Valid until the next fetch or jumpTo.
  const Byte* at(std::int64_t pos) const { return buffer_.data() + (pos - base_); }

  // Makes [pos, pos + count) readable, reading on from end() as far as
  // needed; pos must not lie before the window. False when the source ends
  // first.
  bool fetch(std::int64_t pos, std::int64_t count) {
    while (pos + count > end_) {
      if (end_ >= length_) return false;
      refill(std::min(pos, end_));
    }
    return true;
  }

  // Makes pos the place the window reads on from: nothing changes when pos
  // lies inside it; otherwise it is emptied, without reading what lies
  // between.
  void jumpTo(std::int64_t pos) {
    if (pos >= base_ && pos <= end_) return;
    base_ = end_ = pos;
    readSize_ = std::min(blockSize_, kFirstReadAfterJump);
  }

 private:
  void refill(std::int64_t keepFrom) {
    const std::int64_t newBase = std::max(base_, keepFrom - kStartLookahead);
    if (newBase > base_) listener_.dropping(base_, newBase);
    const auto kept = static_cast<std::size_t>(end_ - newBase);
    std::memmove(buffer_.data(), buffer_.data() + (newBase - base_), kept);
    base_ = newBase;
    const std::int64_t n = std::min(readSize_, length_ - end_);
    file_.read(end_, reinterpret_cast<char*>(buffer_.data() + kept), static_cast<std::size_t>(n));
    end_ += n;
    readSize_ = std::min(readSize_ * 2, blockSize_);
    listener_.blockRead(keepFrom);
  }

  SourceFile& file_;
  WindowListener& listener_;
  const std::int64_t length_;
  const std::int64_t blockSize_;
  std::int64_t readSize_;
  std::vector<Byte> buffer_;
  std::int64_t base_ = 0;
  std::int64_t end_ = 0;
};

// One scan: the search, the walk, and the starts met on the way.
class Scan final : public WindowListener {
 public:
  Scan(const std::string& path, std::int64_t length, std::size_t blockSize,
       std::size_t startMemory, ScanHost& host, const AnyJpegScanner::IncompleteFound& incomplete)
      : file_(path),
        window_(file_, length, blockSize, *this),
        length_(length),
        startMemory_(startMemory),
        host_(host),
        incomplete_(incomplete) {}

  AnyJpegSummary run() {
    AnyJpegSummary summary;
    std::int64_t from = 0;
    for (;;) {
      const std::int64_t start = nextStart(from);
      if (start < 0) break;
      const std::int64_t end = walk(start);
      file_.close();
      if (end > 0) {
        while (!starts_.empty() && starts_.front() < end) starts_.pop_front();
        ++summary.pictures;
        host_.imageFound(summary.pictures, start, end - start);
        report(end);
        from = end;
      } else {
        ++summary.incomplete;
        if (incomplete_) incomplete_(start);
        from = start + 1;
      }
    }
    report(length_);
    summary.bytesRead = file_.bytesRead();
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
    const std::int64_t end = walkSegments(start + 2);
    walking_ = false;
    vettedFrom_ = vettedTo_ = 0;
    return end;
  }

  std::int64_t walkSegments(std::int64_t p) {
    bool frame = false;
    bool scan = false;
    for (;;) {
      if (!window_.fetch(p, 2)) return -1;
      const Byte* b = window_.at(p);
      if (b[0] != kMarkerByte) return -1;
      const Byte m = b[1];
      if (m == kMarkerByte) {  // fill byte
        ++p;
        continue;
      }
      if (m == 0x00 || m == kSoi) return -1;
      if (m == kEoi) return frame && scan ? p + 2 : -1;
      if (isRestart(m) || m == kTem) {
        p += 2;
        continue;
      }
      if (m == kSos && !frame) return -1;
      if (!window_.fetch(p, 4)) return -1;
      b = window_.at(p);
      const int length = b[2] << 8 | b[3];
      if (length < 2) return -1;
      p += 2 + length;
      if (isFrameHeader(m)) frame = true;
      if (m == kSos) {
        scan = true;
        if (!skipEntropyData(p)) return -1;
      }
    }
  }

  // Moves p from the first byte of entropy-coded data to the FF of the marker
  // that ends it. False when the source ends first.
  bool skipEntropyData(std::int64_t& p) {
    vettedFrom_ = vettedTo_ = p;
    for (;;) {
      if (!window_.fetch(p, 1)) return false;
      const Byte* b = window_.at(p);
      const Byte* hit = findMarkerByte(b, window_.at(window_.end()));
      if (hit == nullptr) {
        p = vettedTo_ = window_.end();
        continue;
      }
      p += hit - b;
      vettedTo_ = p;
      if (!window_.fetch(p, 2)) return false;
      const Byte next = window_.at(p)[1];
      if (next != 0x00 && !isRestart(next)) return true;
      p += 2;
      vettedTo_ = p;
    }
  }

  // Before bytes of a walk leave the window, the picture starts among them
  // are noted, so a search after a failed walk needs no reading to pass
  // them. Entropy-coded data just walked holds none: each FF in it is
  // followed by 00 or D0-D7.
  void dropping(std::int64_t from, std::int64_t to) override {
    if (!walking_ || frontier_ < from || frontier_ >= to) return;
    if (vettedFrom_ < vettedTo_ && vettedTo_ > frontier_ && vettedFrom_ < to) {
      if (!noteStarts(std::min(vettedFrom_, to))) return;
      frontier_ = std::max(frontier_, std::min(vettedTo_, to));
    }
    noteStarts(to);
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

  void blockRead(std::int64_t position) override { report(position); }

  void report(std::int64_t position) {
    lastProgress_ = std::max(lastProgress_, std::min(position, length_));
    file_.close();
    host_.progress(lastProgress_);
    host_.pumpEvents();
  }

  SourceFile file_;
  ByteWindow window_;
  const std::int64_t length_;
  const std::size_t startMemory_;
  ScanHost& host_;
  const AnyJpegScanner::IncompleteFound& incomplete_;

  // Every picture start in [the current search position, frontier_) is in
  // starts_, in increasing order.
  std::deque<std::int64_t> starts_;
  std::int64_t frontier_ = 0;
  bool walking_ = false;
  // Entropy-coded data of the current walk already checked: no start in it.
  std::int64_t vettedFrom_ = 0;
  std::int64_t vettedTo_ = 0;
  std::int64_t lastProgress_ = 0;
};

}  // namespace

AnyJpegScanner::AnyJpegScanner(std::size_t blockSize, std::size_t startMemory)
    : blockSize_(blockSize), startMemory_(startMemory) {
  if (blockSize_ == 0 || startMemory_ == 0) {
    throw std::invalid_argument("AnyJpegScanner needs a block size and a start memory of 1 or more");
  }
}

AnyJpegSummary AnyJpegScanner::scan(const std::string& path, std::int64_t length, ScanHost& host,
                                    const IncompleteFound& incompleteFound) const {
  Scan scan(path, std::max<std::int64_t>(length, 0), blockSize_, startMemory_, host,
            incompleteFound);
  return scan.run();
}

}  // namespace mabrel
