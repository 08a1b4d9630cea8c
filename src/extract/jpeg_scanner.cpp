#include "extract/jpeg_scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "extract/byte_search.h"
#include "extract/source_file.h"

namespace mabrel {

JpegPatterns buildPatterns() {
  return JpegPatterns{"JFIF", std::string("\xFF\xC0\x00\x11", 4), "\xFF\xD9"};
}

namespace {

using Offset = std::int64_t;

struct View {
  const unsigned char* data;
  Offset size;
};

// The source as the scan sees it: the file's first `length` bytes followed by
// zeros. The main buffer follows the search frontier forward; the rare look
// back (a carried picture's first bytes, a search restarted behind the
// frontier) goes through a small scratch buffer, so the frontier's bytes are
// never dropped and read again.
class SourceWindow {
 public:
  // Small enough that the bytes a read brings in are still in the processor's
  // cache when they are searched; 64 KiB and 256 KiB both measured slower.
  static constexpr Offset kReadSize = 128 * 1024;
  static constexpr Offset kScratchSize = 4096;
  // Every view holds at least this many bytes, unless the requested range is
  // shorter: enough for any pattern to be matched whole.
  static constexpr Offset kMinView = 64;

  SourceWindow(SourceFile& file, Offset length)
      : file_(file),
        length_(length),
        readSize_(
            std::min(kReadSize, (length + JpegScanner::kOverlap + kAlign - 1) / kAlign * kAlign)),
        main_(new (std::align_val_t(kAlign)) unsigned char[kHead + readSize_]),
        mainData_(main_.get() + kHead),
        scratch_(kScratchSize) {}

  // Bytes from x up to at most `end`; never empty when x < end.
  View view(Offset x, Offset end) {
    if (auto v = serve(mainData_, mainLo_, mainHi_, x, end)) return *v;
    if (x >= mainLo_) {
      advanceMain(x);
      return *serve(mainData_, mainLo_, mainHi_, x, end);
    }
    if (auto v = serve(scratch_.data(), scratchLo_, scratchHi_, x, end)) return *v;
    const Offset count = std::min(kScratchSize, end - x);
    fill(scratch_.data(), x, count);
    scratchLo_ = x;
    scratchHi_ = x + count;
    return *serve(scratch_.data(), scratchLo_, scratchHi_, x, end);
  }

  Offset bytesRead() const { return bytesRead_; }

 private:
  // Reads land at page-aligned file offsets and at an aligned place in memory:
  // the kernel's copy out of the page cache runs several times slower into a
  // misaligned buffer. The few bytes kept from the previous read go just
  // before that place.
  static constexpr Offset kAlign = 4096;
  static constexpr Offset kHead = kMinView;

  struct AlignedDelete {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
  };

  static std::optional<View> serve(const unsigned char* data, Offset lo, Offset hi, Offset x,
                                   Offset end) {
    if (x < lo || x >= hi) return std::nullopt;
    const Offset avail = std::min(hi, end) - x;
    if (avail < std::min(end - x, kMinView)) return std::nullopt;
    return View{data + (x - lo), avail};
  }

  // Moves the main buffer on so that it holds x and the next read after it.
  void advanceMain(Offset x) {
    unsigned char* const fresh = main_.get() + kHead;
    if (x >= mainHi_) {
      mainHi_ = x - x % kAlign;
      mainLo_ = mainHi_;
    } else {
      const Offset keep = mainHi_ - x;  // less than kMinView, or x would be served
      std::memmove(fresh - keep, mainData_ + (x - mainLo_), static_cast<std::size_t>(keep));
      mainLo_ = x;
    }
    mainData_ = fresh - (mainHi_ - mainLo_);
    fill(fresh, mainHi_, readSize_);
    mainHi_ += readSize_;
  }

  // Copies the source's bytes [offset, offset + count) to out, zeros past the
  // file's end. No search looks further than the overlap past `length`, so
  // nothing beyond it is read even when the file has grown since it was
  // measured.
  void fill(unsigned char* out, Offset offset, Offset count) {
    const Offset fromFile = std::clamp<Offset>(length_ + JpegScanner::kOverlap - offset, 0, count);
    Offset got = 0;
    if (fromFile > 0) {
      got = file_.readAt(offset, out, fromFile);
      bytesRead_ += got;
    }
    std::memset(out + got, 0, static_cast<std::size_t>(count - got));
  }

  SourceFile& file_;
  Offset length_;
  // kReadSize, or for a smaller source what holds all of it that is
  // searched: its buffer then comes from the heap, not from pages mapped
  // for it and unmapped after it, and few bytes past its end are zeroed.
  const Offset readSize_;
  std::unique_ptr<unsigned char[], AlignedDelete> main_;
  const unsigned char* mainData_;  // the byte at mainLo_
  Offset mainLo_ = 0, mainHi_ = 0;
  std::vector<unsigned char> scratch_;
  Offset scratchLo_ = 0, scratchHi_ = 0;
  Offset bytesRead_ = 0;
};

// The first match of a pattern of two or more bytes inside data[0, size),
// matched whole; -1 if none.
Offset matchIn(const unsigned char* data, Offset size, std::string_view pattern) {
  const auto len = static_cast<Offset>(pattern.size());
  const auto a = static_cast<unsigned char>(pattern[0]);
  const auto b = static_cast<unsigned char>(pattern[1]);
  // Candidates start at [0, size - len]; each reads one byte past itself.
  // Two-byte candidates are rare in any data (a single FF is common in
  // entropy-coded data, FF D9 is not), so the wide search seldom stops.
  for (Offset at = 0; at + len <= size;) {
    const Offset found = findBytePair(data + at, size - len + 1 - at, a, b);
    if (found < 0) return -1;
    at += found;
    if (std::memcmp(data + at + 2, pattern.data() + 2, pattern.size() - 2) == 0) return at;
    ++at;
  }
  return -1;
}

// One pattern's search over the source, remembering what it has learnt: for
// queries from `from0` on, either the first occurrence (`hit`) or that there
// is none before `scanned`. A query that starts inside what is known is
// answered without looking at a byte again, so a carried picture costs nothing
// to find once more. Occurrences are reported only when they end by the
// query's `end`; the scan never lowers `end`, so what was learnt stays true.
class PatternSearch {
 public:
  PatternSearch(std::string_view pattern, SourceWindow& window)
      : pattern_(pattern), window_(window) {}

  // The first occurrence at or after `from` lying wholly before `end`, or -1.
  Offset find(Offset from, Offset end) {
    const auto len = static_cast<Offset>(pattern_.size());
    if (from0_ < 0 || (hit_ >= 0 ? from > hit_ : from > scanned_)) {
      from0_ = scanned_ = from;
      hit_ = -1;
    } else if (from < from0_) {
      // Only the stretch before what is known needs a look.
      const Offset earlier = search(from, std::min(end, from0_ + len - 1));
      if (earlier >= 0) hit_ = earlier;
      from0_ = from;
    }
    if (hit_ < 0) {
      hit_ = search(scanned_, end);
      if (hit_ < 0) scanned_ = std::max(scanned_, end - len + 1);
    }
    return hit_ >= 0 && hit_ + len <= end ? hit_ : -1;
  }

 private:
  Offset search(Offset x, Offset end) {
    const auto len = static_cast<Offset>(pattern_.size());
    while (x + len <= end) {
      const View v = window_.view(x, end);
      const Offset at = matchIn(v.data, v.size, pattern_);
      if (at >= 0) return x + at;
      if (x + v.size >= end) break;
      x += v.size - (len - 1);
    }
    return -1;
  }

  std::string_view pattern_;
  SourceWindow& window_;
  Offset from0_ = -1;
  Offset hit_ = -1;
  Offset scanned_ = 0;
};

}  // namespace

JpegScanner::JpegScanner(const JpegPatterns& patterns) : patterns_(patterns) {}

void JpegScanner::scan(const std::string& path, std::int64_t length, ScanHost& host) {
  SourceFile source(path);
  SourceWindow window(source, length);
  PatternSearch identifier(patterns_.strJpg, window);
  PatternSearch frame(patterns_.strSJpg, window);
  PatternSearch end(patterns_.strEJpg, window);

  // Offsets here are 0-based file offsets. The chunk's buffer covers
  // [base, limit): `carry` bytes before the chunk, the chunk's n bytes, and
  // the overlap.
  const Offset lastChunk = length / kChunkSize;
  Offset carry = 0;
  bool moreFlg = true;
  std::int64_t imgCount = 0;

  // An identifier closer than kIdentifierOffset to the file's start would put
  // its picture before the first byte: not a match.
  auto findIdentifier = [&](Offset from, Offset limit) {
    Offset j = identifier.find(from, limit);
    while (j >= 0 && j < kIdentifierOffset) j = identifier.find(j + 1, limit);
    return j;
  };

  for (Offset k = 0; k <= lastChunk; ++k) {
    const Offset n = k == lastChunk ? length % kChunkSize : kChunkSize;
    const Offset base = k * kChunkSize - carry;
    const Offset chunkEnd = k * kChunkSize + n;
    const Offset limit = chunkEnd + kOverlap;
    // Each chunk's reading starts by opening the source, so a source that
    // vanished since the last chunk fails here.
    source.open();

    Offset pos = base;
    while (pos < chunkEnd) {
      const Offset j = findIdentifier(pos, limit);
      if (j < 0) break;
      const Offset s = frame.find(j, limit);
      const Offset e = s < 0 ? -1 : end.find(s, limit);
      if (e < 0) {
        // Start the next buffer at this picture's first byte.
        carry = chunkEnd - (j - kIdentifierOffset);
        // With its frame header in view, it is a picture once its end marker
        // comes, which lies past everything searched so far.
        if (s >= 0) {
          source.close();
          host.pictureMayBegin(j - kIdentifierOffset, std::min(limit, length));
        }
        break;
      }
      const Offset size = e - j + 8;
      ++imgCount;
      source.close();
      host.imageFound(imgCount, j - kIdentifierOffset, size);
      pos = j + size;
      if (identifier.find(pos, limit) < 0) moreFlg = false;
      source.close();
      host.progress(std::min(pos, length));
      host.pumpEvents();
    }
    // Computed with the carry as it stands now, so the value falls behind the
    // true position while a picture is carried.
    const Offset reached = k * kChunkSize + (pos - base) - carry;
    source.close();
    host.progress(std::min(reached, length));
    host.pumpEvents();
    if (!moreFlg) {
      carry = 0;
      moreFlg = true;
    }
  }
  bytesRead_ = window.bytesRead();
}

}  // namespace mabrel
