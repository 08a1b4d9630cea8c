// The walk, in pieces:
//  - TemporaryFolder: the walk's own folder for spools and copies;
//  - Spool: what the probes of one stream found, in memory or in one file;
//  - ProbeFeed: the fresh probes of one stream, fed as its scan reads it;
//  - SharedReading: the source (or a stream lying whole in it) read for its
//    scan and, each on a thread of its own, for each of its probes;
//  - FedStream: a stream inside as its scan reads it, feeding the probes on
//    the way (the tee);
//  - Walk: one run, with the counters, the limits and the descent.
#include "extract/layers/layer_walk.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "extract/note_text.h"
#include "extract/source_file.h"
#include "platform/file_access.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinDefaultUnpacked = std::int64_t{1} << 30;
constexpr std::int64_t kDefaultUnpackedRatio = 10;
constexpr std::size_t kBlock = 64 * 1024;
// Pictures inside remembered to tell those found through two layers.
constexpr std::size_t kRememberedInside = std::size_t{1} << 16;
// Pictures of a file system's files remembered where they lie in its image,
// to leave them out of the image's own scan: 16 bytes each.
constexpr std::size_t kRememberedPlaces = std::size_t{1} << 20;
// Streams inside of this size or more, or of a size not known, have their
// probes fed on threads of their own.
constexpr std::int64_t kProbedApartFrom = std::int64_t{1} << 20;

std::string joined(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  if (name.empty()) return prefix;
  return prefix + "/" + name;
}

// The last part of a stream's name, as the name of its copy: a layer may
// read the name of what it opens from the file's (a compressed stream's one
// member is named after it).
std::string copyName(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." ||
      last.find_first_of(std::string_view("\\\0", 2)) != std::string::npos || nameProblem(last)) {
    return "stream";
  }
  return last;
}

// A picture's bytes in 128 bits, to know it again.
struct PictureKey {
  std::uint64_t a;
  std::uint64_t b;
  bool operator==(const PictureKey&) const = default;
};

// Thirty-two bytes at a time into four lanes of multiply and rotate (each
// lane's chain independent of the others', so the processor overlaps them),
// so that knowing each picture inside again costs little beside scanning
// it; the key depends on the bytes alone, however they are split in two.
PictureKey keyOf(const PictureBytes& bytes) {
  constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
  const auto rotl = [](std::uint64_t v, int r) { return v << r | v >> (64 - r); };
  const auto round = [&](std::uint64_t lane, std::uint64_t word) {
    return rotl(lane + word * kP2, 31) * kP1;
  };
  std::uint64_t lanes[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char carry[32];
  std::size_t carried = 0;
  const auto take32 = [&](const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * i, 8);
      lanes[i] = round(lanes[i], word);
    }
  };
  for (std::string_view piece : {bytes.first, bytes.second}) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t n = piece.size();
    if (carried > 0) {
      const std::size_t fill = std::min(n, sizeof carry - carried);
      std::memcpy(carry + carried, p, fill);
      carried += fill;
      p += fill;
      n -= fill;
      if (carried < sizeof carry) continue;
      take32(carry);
      carried = 0;
    }
    for (; n >= 32; p += 32, n -= 32) take32(p);
    std::memcpy(carry, p, n);
    carried = n;
  }
  // The tail, a byte at a time into the first lane, then the lanes mixed
  // with the length into two words whose every bit depends on every input.
  std::uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  h ^= static_cast<std::uint64_t>(bytes.size()) * kP1;
  std::uint64_t g = lanes[0] ^ rotl(lanes[1], 17) ^ rotl(lanes[2], 29) ^ rotl(lanes[3], 43);
  for (std::size_t i = 0; i < carried; ++i) {
    h = rotl(h ^ (carry[i] * kP1), 11) * kP2;
    g = rotl(g + carry[i], 13) * kP1;
  }
  const auto finish = [](std::uint64_t v) {
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDULL;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53ULL;
    return v ^ (v >> 33);
  };
  return {finish(h), finish(g ^ finish(h))};
}

// The walk's temporary files, each in a folder of its own (so it keeps the
// name asked for) inside one folder only the user may enter.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string base) : base_(std::move(base)) {}
  ~TemporaryFolder() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // A new file named `name`, open for writing; `path` gets its path. Safe
  // to call from several threads (the source's probes).
  File create(const std::string& name, std::string& path, std::error_code& error) {
    const std::lock_guard lock(mutex_);
    if (folder_.empty() && !make(error)) return {};
    const fs::path own = folder_ / std::to_string(++files_);
    fs::create_directory(own, error);
    if (error) return {};
    path = fromPath(own / toPath(name));
    return createExclusive(path, error);
  }

  // Removes a file `create` made, with its folder.
  static void remove(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(toPath(path).parent_path(), ignored);
  }

 private:
  bool make(std::error_code& error) {
    const fs::path base = base_.empty() ? fs::temp_directory_path(error) : toPath(base_);
    if (error) return false;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path folder = base / ("mabrel-walk-" + std::to_string(random()));
      if (fs::create_directory(folder, error)) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        folder_ = folder;
        return !error;
      }
      if (error) return false;
    }
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }

  std::string base_;
  fs::path folder_;
  std::int64_t files_ = 0;
  std::mutex mutex_;
};

class Walk;

// One find of a probe.
struct Find {
  std::string name;
  std::int64_t offset = 0;
  std::size_t probe = 0;  // its ProbeLayer's place in the set
  std::int64_t size = 0;
  std::string memory;  // while it is in memory
  bool inFile = false;
  std::vector<std::pair<std::int64_t, std::int64_t>>
      extents;          // in the spool's file: offset, length
  std::string failure;  // why its bytes could not all be kept
};

// Stretches of a file as one stream; a failure to read ends it, noted.
class ExtentStream final : public ByteStream {
 public:
  ExtentStream(const std::string& path, const Find& find) : find_(find) {
    file_ = openRegularFile(path, error_);
  }
  std::size_t read(char* dst, std::size_t n) override {
    while (!error_ && extent_ < find_.extents.size()) {
      const auto [offset, length] = find_.extents[extent_];
      if (within_ == length) {
        ++extent_;
        within_ = 0;
        continue;
      }
      const std::int64_t want =
          std::min<std::int64_t>(static_cast<std::int64_t>(n), length - within_);
      const std::int64_t got = readAt(file_, offset + within_, dst, want, error_);
      if (got <= 0) {
        if (!error_) error_ = std::make_error_code(std::errc::io_error);
        return 0;
      }
      within_ += got;
      return static_cast<std::size_t>(got);
    }
    return 0;
  }
  const std::error_code& error() const { return error_; }

 private:
  const Find& find_;
  File file_;
  std::error_code error_;
  std::size_t extent_ = 0;
  std::int64_t within_ = 0;
};

// What one probe of one stream found, kept in memory up to its share of
// the walk's spool memory, the rest in one temporary file. Each unpacked
// byte is counted with the walk, or, for a probe fed on a thread of its own,
// against a budget of its own (its share of what the walk may still
// unpack), which ProbeFeed::settle counts with the walk afterwards.
class Spool {
 public:
  Spool(Walk& walk, std::size_t memory, std::int64_t budget = -1)
      : walk_(walk), memory_(memory), budget_(budget) {}
  ~Spool() {
    file_ = File();
    if (!path_.empty()) TemporaryFolder::remove(path_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  Find& add(std::string name, std::int64_t offset, std::size_t probe) {
    finds_.push_back(std::make_unique<Find>());
    Find& find = *finds_.back();
    find.name = std::move(name);
    find.offset = offset;
    find.probe = probe;
    return find;
  }
  // Keeps `bytes` for `find`; false once the unpack limit is reached.
  bool write(Find& find, std::string_view bytes);
  // With a budget: false once it is spent.
  bool open() const;
  std::int64_t counted() const { return counted_; }
  bool over() const { return over_; }
  const std::vector<std::unique_ptr<Find>>& finds() const { return finds_; }
  const std::string& path() const { return path_; }
  void release(Find& find) {
    inMemory_ -= find.memory.size();
    std::string().swap(find.memory);
  }

 private:
  void append(Find& find, std::string_view bytes);

  Walk& walk_;
  std::size_t memory_;
  std::int64_t budget_;  // -1: counted with the walk
  std::int64_t counted_ = 0;
  bool over_ = false;
  std::vector<std::unique_ptr<Find>> finds_;
  std::size_t inMemory_ = 0;
  File file_;
  std::string path_;
  std::int64_t end_ = 0;
  std::error_code failed_;
};

// A stream whose first bytes are read ahead for the bids, then given again.
class HeadStream final : public ByteStream {
 public:
  explicit HeadStream(ByteStream& in) : in_(in) {}
  std::string_view peek(std::size_t n) {
    head_.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const std::size_t more = in_.read(head_.data() + got, n - got);
      if (more == 0) break;
      got += more;
    }
    head_.resize(got);
    return head_;
  }
  std::size_t read(char* dst, std::size_t n) override {
    if (at_ < head_.size()) {
      const std::size_t take = std::min(n, head_.size() - at_);
      std::memcpy(dst, head_.data() + at_, take);
      at_ += take;
      return take;
    }
    return in_.read(dst, n);
  }
  void pause() override { in_.pause(); }
  std::optional<std::int64_t> placeOf(std::int64_t offset, std::int64_t length) const override {
    return in_.placeOf(offset, length);
  }
  void eachPlace(const std::function<void(std::int64_t, std::int64_t)>& place) const override {
    in_.eachPlace(place);
  }

 private:
  ByteStream& in_;
  std::string head_;
  std::size_t at_ = 0;
};

// The probes of one stream, each fresh, with the targets their finds go to.
class ProbeFeed {
 public:
  // `openedWhole`: a layer opens the stream on a firm bid, so a find at its
  // very start (the gzip stream that a .gz source is) is that layer's to
  // give, and is declined.
  // `apart`: each probe is fed on a thread of its own (feedOne), its finds
  // kept within its share of what the walk may still unpack and its notes
  // held, until settle() is called on the walk's thread.
  // `besideTheScan`: the stream's own reading unpacks on meanwhile (a
  // layer's stream), so the probes share what the walk may still unpack
  // with it too.
  ProbeFeed(Walk& walk, std::string path, int depth, bool openedWhole = false, bool apart = false,
            bool besideTheScan = false);
  std::size_t probes() const { return probes_.size(); }
  void feed(std::int64_t offset, std::string_view bytes) {
    for (std::size_t i = 0; i < probes_.size(); ++i) feedOne(i, offset, bytes);
  }
  void feedOne(std::size_t probe, std::int64_t offset, std::string_view bytes) {
    if (!bytes.empty()) probes_[probe]->feed(offset, bytes, *targets_[probe]);
  }
  // After feeding apart: what each probe unpacked is counted with the walk,
  // and the notes they gave are told, probe by probe.
  void settle();
  // The stream has ended: the probes end what they have open, then each
  // find is walked in turn, one level deeper, in the order they lie.
  void finishAndDescend();

 private:
  class Sink final : public ProbeSink {
   public:
    Sink(Spool& spool, Find& find) : spool_(spool), find_(find) {}
    bool write(std::string_view bytes) override { return spool_.write(find_, bytes); }

   private:
    Spool& spool_;
    Find& find_;
  };
  class Target final : public ProbeTarget {
   public:
    Target(ProbeFeed& feed, std::size_t probe, Spool& spool)
        : feed_(feed), probe_(probe), spool_(spool) {}
    ProbeSink* begin(const std::string& name, std::int64_t offset) override;
    void note(Note note) override;
    NoteList held;

   private:
    ProbeFeed& feed_;
    std::size_t probe_;
    Spool& spool_;
    std::vector<std::unique_ptr<Sink>> sinks_;
  };

  Walk& walk_;
  std::string path_;
  int depth_;
  bool openedWhole_;
  bool apart_;
  std::vector<std::unique_ptr<Spool>> spools_;  // one per probe
  std::vector<std::unique_ptr<StreamProbe>> probes_;
  std::vector<std::unique_ptr<Target>> targets_;
};

// Stretches of the source, sorted and apart: [start, end) each.
using Stretches = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Reads up to `count` bytes at `at` of `file` as SourceFile::readAt does,
// but with the bytes of every stretch of `covered` given as zeros, unread.
std::int64_t readUncovered(SourceFile& file, const Stretches& covered, std::int64_t at, char* out,
                           std::int64_t count) {
  auto next = std::upper_bound(covered.begin(), covered.end(), at,
                               [](std::int64_t v, const auto& s) { return v < s.second; });
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t pos = at + done;
    if (next != covered.end() && next->first <= pos) {
      const std::int64_t zeros = std::min(count - done, next->second - pos);
      std::memset(out + done, 0, static_cast<std::size_t>(zeros));
      done += zeros;
      ++next;
      continue;
    }
    const std::int64_t want =
        std::min(count - done, next == covered.end() ? count - done : next->first - pos);
    const std::int64_t got = file.readAt(pos, out + done, want);
    done += got;
    if (got < want) break;  // the end of the file
  }
  return done;
}

// Whether [at, at + count) lies within one stretch of `covered`.
bool coveredWhole(const Stretches& covered, std::int64_t at, std::int64_t count) {
  const auto next = std::upper_bound(covered.begin(), covered.end(), at,
                                     [](std::int64_t v, const auto& s) { return v < s.second; });
  return next != covered.end() && next->first <= at && next->second >= at + count;
}

// How many bytes from `at` on lie in no stretch of `covered`, up to `end`.
std::int64_t uncoveredFrom(const Stretches& covered, std::int64_t at, std::int64_t end) {
  const auto next = std::upper_bound(covered.begin(), covered.end(), at,
                                     [](std::int64_t v, const auto& s) { return v < s.second; });
  if (next == covered.end()) return end - at;
  return std::max<std::int64_t>(0, std::min(end, next->first) - at);
}

// Blocks of bytes made once and reused, their bytes left as they are.
using Blocks = std::vector<std::unique_ptr<char[]>>;
void haveBlocks(Blocks& blocks, std::size_t count, std::int64_t bytes) {
  while (blocks.size() < count) {
    blocks.push_back(std::unique_ptr<char[]>(new char[static_cast<std::size_t>(bytes)]));
  }
}

// The source as the own scan reads it where no probe is fed, with the
// stretches its layer covered as zeros.
class CoveredSource final : public ByteStream {
 public:
  CoveredSource(const std::string& path, const Stretches& covered) : file_(path), covered_(covered) {}
  std::size_t read(char* dst, std::size_t n) override {
    const std::int64_t got =
        readUncovered(file_, covered_, position_, dst, static_cast<std::int64_t>(n));
    position_ += got;
    return static_cast<std::size_t>(got);
  }
  bool seek(std::int64_t offset) override {
    position_ = offset;
    return true;
  }
  void pause() override { file_.close(); }

 private:
  SourceFile file_;
  const Stretches& covered_;
  std::int64_t position_ = 0;
};

// Where a stream inside lies in the source: its pieces there, in order,
// (offset, length) each.
struct Pieces {
  std::vector<std::pair<std::int64_t, std::int64_t>> list;
};

// Where byte `at` of the stream that lies in `pieces` lies in the source,
// and how many bytes from it on lie there in the same piece.
std::pair<std::int64_t, std::int64_t> pieceAt(const Pieces& pieces, std::int64_t at) {
  std::int64_t start = 0;  // of the piece, in the stream
  for (const auto& [offset, length] : pieces.list) {
    if (at < start + length) return {offset + (at - start), start + length - at};
    start += length;
  }
  return {0, 0};
}

// Reads up to `count` bytes at `at` of the stream that lies in `pieces` of
// `file`, as SourceFile::readAt does.
std::int64_t readPieces(SourceFile& file, const Pieces& pieces, std::int64_t at, char* out,
                        std::int64_t count) {
  std::int64_t start = 0;  // of the piece, in the stream
  std::int64_t done = 0;
  for (const auto& [offset, length] : pieces.list) {
    if (done == count) break;
    const std::int64_t pos = at + done;
    if (pos >= start + length) {
      start += length;
      continue;
    }
    const std::int64_t want = std::min(count - done, start + length - pos);
    const std::int64_t got = file.readAt(offset + (pos - start), out + done, want);
    done += got;
    if (got < want) break;
    start += length;
  }
  return done;
}

// The source read for its own scan and for each of its probes at once, or
// a stream inside that lies whole in the source (a card's file) for its
// probes while its layer's reading is scanned. Each probe, on a thread of
// its own, is fed the file where the system maps it (platform/mapped_bytes),
// without a copy: on a source of none of the probes' kinds, the copies of
// a read took more of a probe's time than its search, and the probe's
// thread was the run's slowest. Where nothing is mapped, it reads the file
// itself into a small buffer of its own and is fed what it read, while the
// bytes are still in its processor's cache. The scan reads as it would
// alone. (One reader filling a ring of blocks for all of them, or the scan
// copying into one, read slower by half: every core's caches contended for
// the ring's lines.) None of them runs more
// than kLead ahead of the slowest, so that a source larger than memory
// comes from the disk once, the others finding its pages still cached; the
// slowest never waits. A failure to read ends a probe's feed there; the
// scan meets it as it would alone.
class SharedReading {
 public:
  // The source, with the stretches of `covered` read as zeros by the scan
  // and the probes alike; its scan reads stream().
  SharedReading(const std::string& path, std::int64_t length, const Stretches& covered,
                ProbeFeed& feed)
      : length_(length), covered_(&covered) {
    stream_.emplace(*this, path, covered);
    start(feed, path);
  }
  // A stream of `length` bytes lying in `pieces` of the source at `path`;
  // its scan tells scanAt() where it reads.
  SharedReading(const std::string& path, std::int64_t length, Pieces pieces, ProbeFeed& feed)
      : length_(length), pieces_(std::move(pieces)) {
    start(feed, path);
  }
  // Stops the probes (the scan ended early: cancelled, or the source
  // unreadable) unless finish() has waited for them.
  ~SharedReading() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    moved_.notify_all();
    join();
  }
  SharedReading(const SharedReading&) = delete;
  SharedReading& operator=(const SharedReading&) = delete;

  // The source's stream, for its scan (the first form only).
  ByteStream& stream() { return *stream_; }

  // The scan reads on from `at`: it waits while it is kLead ahead of a
  // probe, and tells the probes how far it has come.
  void scanAt(std::int64_t at) {
    if (at >= told_ + kReopenBytes) {
      told_ = at;
      reached(0, at);
    }
    mayRead(at);
  }

  // The scan is done: the probes read on to the end, unheld by it.
  void finish() {
    reached(0, kEverything);
    join();
  }

 private:
  // Small enough to be still in the processor's cache when the probe reads
  // it, large enough that the reads' own cost stays small: a source of none
  // of the probes' kinds was probed 10 % faster than in blocks of 128 KiB,
  // and a card's files slower in blocks of 1 MiB.
  static constexpr std::int64_t kBlockBytes = std::int64_t{512} << 10;
  // How often a probe closes the source and opens it again, as the scan
  // does between its chunks (an open file cannot be deleted on Windows).
  static constexpr std::int64_t kReopenBytes = std::int64_t{1} << 20;
  static constexpr std::int64_t kLead = std::int64_t{8} << 20;
  // The source mapped for a probe at a time (where the system maps it):
  // each mapping and unmapping takes the process's lock on its memory, and
  // the probes would wait on each other's. A shorter stretch (a small file
  // on a card, a source's last few MiB) is read: there the unmapping's
  // interruptions of the other threads cost more than the copy.
  static constexpr std::int64_t kWindowBytes = std::int64_t{8} << 20;
  static constexpr std::int64_t kEverything = INT64_MAX / 2;
  // Page-aligned, as the kernel copies out of the page cache fastest there.
  static constexpr std::size_t kAlign = 4096;

  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
  };

  // A block of zeros for the blocks a layer's streams covered whole.
  static const char* zeros() {
    static const std::vector<char> block(static_cast<std::size_t>(kBlockBytes), '\0');
    return block.data();
  }

  // The source as its scan reads it, as CoveredSource reads it, telling the
  // probes how far it has come.
  class Stream final : public ByteStream {
   public:
    Stream(SharedReading& shared, const std::string& path, const Stretches& covered)
        : shared_(shared), source_(path, covered) {}
    std::size_t read(char* dst, std::size_t n) override {
      furthest_ = std::max(furthest_, position_);
      shared_.scanAt(furthest_);
      const std::size_t got = source_.read(dst, n);
      position_ += static_cast<std::int64_t>(got);
      return got;
    }
    bool seek(std::int64_t offset) override {
      position_ = offset;
      return source_.seek(offset);
    }
    void pause() override { source_.pause(); }

   private:
    SharedReading& shared_;
    CoveredSource source_;
    std::int64_t position_ = 0;
    std::int64_t furthest_ = 0;
  };

  void start(ProbeFeed& feed, const std::string& path) {
    done_.assign(feed.probes() + 1, 0);
    for (std::size_t i = 0; i < feed.probes(); ++i) {
      probers_.emplace_back([this, &feed, i, path] { probe(feed, i, path); });
    }
  }

  void join() {
    for (std::thread& prober : probers_) {
      if (prober.joinable()) prober.join();
    }
  }

  // Where byte `at` lies in the source, and how many bytes from it on lie
  // there as they are read, unbroken (no byte of them covered, all in one
  // piece).
  std::pair<std::int64_t, std::int64_t> lyingAt(std::int64_t at) const {
    if (covered_) return {at, uncoveredFrom(*covered_, at, length_)};
    const auto [offset, unbroken] = pieceAt(pieces_, at);
    return {offset, std::min(unbroken, length_ - at)};
  }

  std::int64_t readAt(SourceFile& file, std::int64_t at, char* out, std::int64_t count) const {
    return covered_ ? readUncovered(file, *covered_, at, out, count)
                    : readPieces(file, pieces_, at, out, count);
  }

  // Reader `who` (0 the scan, 1 on the probes) has read up to `at`.
  void reached(std::size_t who, std::int64_t at) {
    const std::lock_guard lock(mutex_);
    done_[who] = at;
    if (waiting_ > 0) moved_.notify_all();
  }

  // Waits while a reader at `at` is more than kLead ahead of the slowest,
  // until it is no more than half that ahead. False once stopped.
  bool mayRead(std::int64_t at) {
    std::unique_lock lock(mutex_);
    const auto slowest = [&] { return *std::min_element(done_.begin(), done_.end()); };
    if (!stop_ && at > slowest() + kLead) {
      ++waiting_;
      moved_.wait(lock, [&] { return stop_ || at <= slowest() + kLead / 2; });
      --waiting_;
    }
    return !stop_;
  }

  void probe(ProbeFeed& feed, std::size_t which, const std::string& path) {
    const std::size_t who = which + 1;
    SourceFile file(path);
    const std::unique_ptr<char[], AlignedDelete> buffer(
        new (std::align_val_t(kAlign)) char[static_cast<std::size_t>(kBlockBytes)]);
    // The stretch of the source mapped for the blocks that lie in it.
    MappedBytes window;
    std::int64_t windowAt = 0;
    for (std::int64_t at = 0; at < length_;) {
      if (!mayRead(at)) return;
      const std::int64_t want = std::min(kBlockBytes, length_ - at);
      const char* bytes = zeros();
      std::int64_t got = want;
      if (!covered_ || !coveredWhole(*covered_, at, want)) {
        try {
          const auto [lies, unbroken] = lyingAt(at);
          if (unbroken >= kWindowBytes &&
              (!window || lies < windowAt || lies + want > windowAt + window.size())) {
            window = MappedBytes();
            window = file.mapAt(lies, kWindowBytes);
            windowAt = lies;
          }
          if (window && unbroken >= want && lies >= windowAt &&
              lies + want <= windowAt + window.size()) {
            bytes = window.data() + (lies - windowAt);
          } else {
            bytes = buffer.get();
            got = readAt(file, at, buffer.get(), want);
          }
        } catch (const std::exception&) {
          got = 0;
        }
      }
      if ((at + got) % kReopenBytes == 0) file.close();
      feed.feedOne(which, at, std::string_view(bytes, static_cast<std::size_t>(got)));
      // Cut short while the probe read it: the bytes past the cut read as
      // zeros, as a hole would, and the feed ends there, as after a read
      // that came short.
      if (window.cut()) break;
      at += got;
      if (at % kReopenBytes == 0) reached(who, at);
      if (got < want) break;
    }
    reached(who, kEverything);
  }

  const std::int64_t length_;
  const Stretches* covered_ = nullptr;  // for the source; else pieces_
  const Pieces pieces_;
  std::mutex mutex_;
  std::condition_variable moved_;  // a reader waits for the slowest to come closer
  int waiting_ = 0;
  bool stop_ = false;
  std::vector<std::int64_t> done_;  // how far each reader has read: the scan, then each probe
  std::int64_t told_ = 0;           // how far the scan has said it has read
  std::optional<Stream> stream_;
  std::vector<std::thread> probers_;
};

// A stream's probes fed apart, each on a thread of its own, with what the
// stream's scan read: the scan copies it into a ring of blocks (push), and
// each probe takes the blocks in order. The scan waits only when the ring is
// full; finish() hands over the last block and waits for the probes.
class ProbePipe {
 public:
  // `blocks`: kept by the walk for the next stream (one pipe at a time).
  ProbePipe(ProbeFeed& feed, Blocks& blocks) : blocks_(blocks) {
    haveBlocks(blocks_, kSlots, kBlockBytes);
    probed_.assign(feed.probes(), 0);
    for (std::size_t i = 0; i < feed.probes(); ++i) {
      probers_.emplace_back([this, &feed, i] { probe(feed, i); });
    }
  }
  ~ProbePipe() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    data_.notify_all();
    join();
  }
  ProbePipe(const ProbePipe&) = delete;
  ProbePipe& operator=(const ProbePipe&) = delete;

  void push(std::int64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
      Slot& slot = slots_[static_cast<std::size_t>(filling_ % kSlots)];
      if (fill_ == 0) {
        // A slot every probe is done with.
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stop_ || filling_ < leastProbed() + kSlots; });
        if (stop_) return;
        slot.offset = offset;
      }
      const auto take = std::min(bytes.size(), static_cast<std::size_t>(kBlockBytes - fill_));
      std::memcpy(bytesOf(filling_) + fill_, bytes.data(), take);
      fill_ += static_cast<std::int64_t>(take);
      offset += static_cast<std::int64_t>(take);
      bytes.remove_prefix(take);
      if (fill_ == kBlockBytes) publish();
    }
  }

  void finish() {
    if (fill_ > 0) publish();
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    data_.notify_all();
    join();
  }

 private:
  static constexpr std::int64_t kBlockBytes = std::int64_t{1} << 20;
  static constexpr std::int64_t kSlots = 4;

  struct Slot {
    std::int64_t offset = 0;
    std::int64_t size = 0;
  };
  char* bytesOf(std::int64_t block) { return blocks_[static_cast<std::size_t>(block % kSlots)].get(); }

  std::int64_t leastProbed() const {
    std::int64_t least = INT64_MAX;
    for (const std::int64_t p : probed_) least = std::min(least, p);
    return least;
  }

  void publish() {
    slots_[static_cast<std::size_t>(filling_ % kSlots)].size = fill_;
    fill_ = 0;
    const std::lock_guard lock(mutex_);
    ++filling_;
    data_.notify_all();
  }

  void join() {
    for (std::thread& prober : probers_) {
      if (prober.joinable()) prober.join();
    }
  }

  void probe(ProbeFeed& feed, std::size_t which) {
    for (std::int64_t block = 0;; ++block) {
      {
        std::unique_lock lock(mutex_);
        data_.wait(lock, [&] { return stop_ || block < filling_ || ended_; });
        if (stop_ || block >= filling_) break;
      }
      const Slot& slot = slots_[static_cast<std::size_t>(block % kSlots)];
      feed.feedOne(which, slot.offset,
                   std::string_view(bytesOf(block), static_cast<std::size_t>(slot.size)));
      const std::lock_guard lock(mutex_);
      probed_[which] = block + 1;
      space_.notify_one();
    }
    const std::lock_guard lock(mutex_);
    probed_[which] = INT64_MAX;
    space_.notify_one();
  }

  Blocks& blocks_;
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable space_;
  std::condition_variable data_;
  bool stop_ = false;
  bool ended_ = false;
  std::int64_t filling_ = 0;  // the block the scan fills; those before it are handed over
  std::int64_t fill_ = 0;     // its bytes so far (the scan's alone)
  std::vector<std::int64_t> probed_;
  std::vector<std::thread> probers_;
};

// A stream inside as its scan reads it, feeding the probes: on the scan's
// thread, or through a pipe to threads of their own; or, where the probes
// read it themselves (SharedReading), telling them how far the scan is.
class FedStream final : public ByteStream {
 public:
  FedStream(ByteStream& in, ProbeFeed* feed, ProbePipe* pipe, SharedReading* shared)
      : in_(in), feed_(feed), pipe_(pipe), shared_(shared) {}
  std::size_t read(char* dst, std::size_t n) override {
    if (shared_) shared_->scanAt(offset_);
    const std::size_t got = in_.read(dst, n);
    if (pipe_) {
      pipe_->push(offset_, std::string_view(dst, got));
    } else if (feed_ && !shared_) {
      feed_->feed(offset_, std::string_view(dst, got));
    }
    offset_ += static_cast<std::int64_t>(got);
    return got;
  }
  void pause() override { in_.pause(); }
  std::optional<std::int64_t> placeOf(std::int64_t offset, std::int64_t length) const override {
    return in_.placeOf(offset, length);
  }
  void eachPlace(const std::function<void(std::int64_t, std::int64_t)>& place) const override {
    in_.eachPlace(place);
  }

 private:
  ByteStream& in_;
  ProbeFeed* feed_;
  ProbePipe* pipe_;
  SharedReading* shared_;
  std::int64_t offset_ = 0;
};

// The pieces of the source that the `size` bytes of `stream` lie in, when
// all of them do; none else.
Pieces piecesOf(const ByteStream& stream, std::int64_t size) {
  Pieces pieces;
  std::int64_t placed = 0;
  stream.eachPlace([&](std::int64_t at, std::int64_t length) {
    pieces.list.emplace_back(at, length);
    placed += length;
  });
  if (placed != size) pieces.list.clear();
  return pieces;
}

class Walk {
 public:
  Walk(LayerSet& layers, const WalkLimits& limits, std::size_t history,
       const AnyJpegScanner& scanner, const std::string& path, std::int64_t length, ScanHost& host,
       const LayerWalk::NoteFound& noteFound)
      : layers_(layers),
        limits_(limits),
        history_(history),
        scanner_(scanner),
        path_(path),
        length_(length),
        host_(host),
        noteFound_(noteFound),
        temporary_(limits.temporaryFolder),
        source_(path) {
    limit_ = limits.maxUnpacked >= 0
                 ? limits.maxUnpacked
                 : std::max(kMinDefaultUnpacked,
                            std::max<std::int64_t>(length, 0) * kDefaultUnpackedRatio);
    for (const auto& layer : layers_.layers) tagOf(layer->name());
    for (const auto& probe : layers_.probes) tagOf(probe->name());
  }

  WalkSummary run();

  // Counts unpacked bytes; false once past the limit, which is noted once.
  bool unpacked(std::int64_t bytes) {
    used_ += bytes;
    if (used_ > limit_ && !reached_) {
      reached_ = true;
      note({Note::Kind::UnpackLimit, "", -1, limit_});
    }
    return !reached_;
  }
  bool reached() const { return reached_; }
  // The limit is reached, though the bytes counted are not past it (a probe
  // fed apart spent its share).
  void reachLimit() {
    if (reached_) return;
    reached_ = true;
    note({Note::Kind::UnpackLimit, "", -1, limit_});
  }
  std::int64_t unpackedLeft() const { return std::max<std::int64_t>(limit_ - used_, 0); }
  void note(const Note& note) {
    if (noteFound_) noteFound_(note);
  }
  // The source's layer has read `consumed` bytes of it: told with the
  // scans' next progress.
  void sourceRead(std::int64_t consumed) { sourceRead_ = std::max(sourceRead_, consumed); }
  void pump() { host_.pumpEvents(); }
  void progressInside() {
    // The source's layer fills the half of the range it comes in.
    const std::int64_t half = layerFirst_ ? 0 : length_ / 2;
    std::int64_t value = halve_ ? std::min(half + length_ / 2, half + sourceRead_ / 2) : length_;
    value = std::max(value, lastProgress_);
    lastProgress_ = value;
    host_.progress(value);
  }

  // One stream inside, `name` as its layer named it, `path` its whole path.
  void visit(const std::string& path, const std::string& name, ByteStream& bytes, std::int64_t size,
             int depth, std::size_t tag);

  const WalkLimits& limits() const { return limits_; }
  TemporaryFolder& temporary() { return temporary_; }
  LayerSet& layers() { return layers_; }
  // Where a stream came from, for telling a picture found twice: its
  // layer's or probe's name.
  std::size_t tagOf(std::string_view name) {
    const auto found = std::find(tags_.begin(), tags_.end(), name);
    if (found != tags_.end()) return static_cast<std::size_t>(found - tags_.begin());
    tags_.emplace_back(name);
    return tags_.size() - 1;
  }

 private:
  friend class OwnHost;
  friend class InsideHost;

  // The highest bidder on `head` bidding at least `least`, with its bid.
  std::pair<Layer*, int> bestBid(std::string_view head, int least) const {
    std::pair<Layer*, int> best{nullptr, least - 1};
    for (const auto& layer : layers_.layers) {
      const int bid = layer->bid(head);
      if (bid > best.second) best = {layer.get(), bid};
    }
    return best.first ? best : std::pair<Layer*, int>{nullptr, 0};
  }
  void scanInside(const std::string& path, ByteStream& bytes, std::int64_t size, int depth,
                  std::size_t tag);
  void found(const std::string& path, const StreamPicture& picture, std::size_t tag,
             const ByteStream* placedIn);
  bool ownHolds(const PictureBytes& bytes);
  // Whether the source holds `bytes` at `offset`.
  bool sourceHolds(std::int64_t offset, const PictureBytes& bytes);
  // Whether a picture of these bytes came already from another layer or probe
  // than `tag`; remembers it if not. `place`: where it lies whole in the
  // source, or -1.
  bool seenElsewhere(const PictureBytes& bytes, std::size_t tag, std::int64_t place);
  void openSource(Layer& layer);
  // Whether the source's layer gave a picture that lies at [start, start +
  // length) of the source.
  bool placed(std::int64_t start, std::int64_t length) const {
    return std::binary_search(placed_.begin(), placed_.end(), std::pair{start, length});
  }

  LayerSet& layers_;
  const WalkLimits& limits_;
  const std::size_t history_;
  const AnyJpegScanner& scanner_;
  const std::string& path_;
  const std::int64_t length_;
  ScanHost& host_;
  const LayerWalk::NoteFound& noteFound_;
  TemporaryFolder temporary_;

  WalkSummary summary_;
  std::int64_t limit_ = 0;
  std::int64_t used_ = 0;
  bool reached_ = false;
  // The source's layer names what it holds: it opens the source first, and
  // the own scan leaves out the pictures it gave that lie whole in the
  // source, placed_ (their offsets and lengths, sorted once it is done).
  bool layerFirst_ = false;
  bool layerPhase_ = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> placed_;
  Blocks pipeBlocks_;  // the blocks of a stream's probe pipe, kept for the next
  // The stretches of the source its layer's streams covered, each scanned
  // (and probed) as that stream: the own scan reads them as zeros.
  Stretches covered_;
  std::int64_t ownBase_ = 0;     // pictures numbered before the own scan's
  std::int64_t ownSkipped_ = 0;  // own pictures left out as given already
  bool halve_ = false;
  std::int64_t sourceRead_ = 0;
  std::int64_t lastProgress_ = 0;
  std::int64_t number_ = 0;

  // The own scan's pictures' offsets by their lengths, and the source to
  // compare a picture inside with them.
  std::map<std::int64_t, std::vector<std::int64_t>> own_;
  SourceFile source_;
  std::vector<char> block_;
  // Pictures inside by their lengths, with the layer or probe that gave
  // them: one that lies whole in the source by where it lies there, to be
  // compared byte for byte should a picture of its length come from another
  // (seldom: most lengths come once), the rest by their keys.
  struct Seen {
    std::size_t tag;
    std::int64_t place;  // in the source, or -1
    PictureKey key;      // where place is -1
  };
  std::vector<std::string> tags_;
  std::unordered_map<std::int64_t, std::vector<Seen>> seen_;
  std::size_t seenCount_ = 0;
  AnyJpegScanner::Memory memory_;
};

bool Spool::open() const { return budget_ < 0 ? !walk_.reached() : !over_; }

bool Spool::write(Find& find, std::string_view bytes) {
  if (bytes.empty()) return open();
  bool more;
  if (budget_ < 0) {
    more = walk_.unpacked(static_cast<std::int64_t>(bytes.size()));
  } else {
    counted_ += static_cast<std::int64_t>(bytes.size());
    over_ = over_ || counted_ > budget_;
    more = !over_;
  }
  if (!find.inFile && inMemory_ + bytes.size() > memory_) {
    // Past the memory's share: this find goes on in the file, from its start.
    find.inFile = true;
    const std::string held = std::move(find.memory);
    inMemory_ -= held.size();
    find.memory.clear();
    append(find, held);
  }
  if (find.inFile) {
    append(find, bytes);
  } else {
    find.memory.append(bytes);
    inMemory_ += bytes.size();
  }
  find.size += static_cast<std::int64_t>(bytes.size());
  return more && find.failure.empty();
}

void Spool::append(Find& find, std::string_view bytes) {
  if (bytes.empty() || !find.failure.empty()) return;
  if (!file_.isOpen() && !failed_) file_ = walk_.temporary().create("spool", path_, failed_);
  std::error_code error =
      failed_ ? failed_
              : writeAt(file_, end_, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  if (error) {
    find.failure = systemReason(error);
    return;
  }
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!find.extents.empty() && find.extents.back().first + find.extents.back().second == end_) {
    find.extents.back().second += n;
  } else {
    find.extents.emplace_back(end_, n);
  }
  end_ += n;
}

ProbeFeed::ProbeFeed(Walk& walk, std::string path, int depth, bool openedWhole, bool apart,
                     bool besideTheScan)
    : walk_(walk), path_(std::move(path)), depth_(depth), openedWhole_(openedWhole), apart_(apart) {
  const auto& probes = walk.layers().probes;
  const std::size_t count = std::max<std::size_t>(probes.size(), 1);
  const std::size_t memory = walk.limits().spoolMemory / count;
  const auto shares = static_cast<std::int64_t>(count + (besideTheScan ? 1 : 0));
  const std::int64_t budget = apart ? walk.unpackedLeft() / shares : -1;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    spools_.push_back(std::make_unique<Spool>(walk, memory, budget));
    probes_.push_back(probes[i]->start());
    targets_.push_back(std::make_unique<Target>(*this, i, *spools_.back()));
  }
}

ProbeSink* ProbeFeed::Target::begin(const std::string& name, std::int64_t offset) {
  if (!spool_.open() || (offset == 0 && feed_.openedWhole_)) return nullptr;
  Find& find = spool_.add(name, offset, probe_);
  sinks_.push_back(std::make_unique<Sink>(spool_, find));
  return sinks_.back().get();
}

void ProbeFeed::Target::note(Note note) {
  note.member = joined(feed_.path_, note.member);
  if (feed_.apart_) {
    held.add(std::move(note));
  } else {
    feed_.walk_.note(note);
  }
}

void ProbeFeed::settle() {
  if (!apart_) return;
  for (const auto& target : targets_) {
    for (const Note& note : target->held.take()) walk_.note(note);
  }
  for (const auto& spool : spools_) {
    walk_.unpacked(spool->counted());
    if (spool->over()) walk_.reachLimit();
  }
  apart_ = false;
}

void ProbeFeed::finishAndDescend() {
  for (std::size_t i = 0; i < probes_.size(); ++i) probes_[i]->finish(*targets_[i]);
  probes_.clear();
  settle();
  // Every probe's finds in the order they lie, whatever order they were
  // kept in (a zlib stream is kept once it has given a kilobyte).
  std::vector<std::pair<Find*, Spool*>> finds;
  for (const auto& spool : spools_) {
    for (const auto& find : spool->finds()) finds.emplace_back(find.get(), spool.get());
  }
  std::stable_sort(finds.begin(), finds.end(), [](const auto& x, const auto& y) {
    return std::pair(x.first->offset, x.first->probe) < std::pair(y.first->offset, y.first->probe);
  });
  for (const auto& [held, spool] : finds) {
    Find& find = *held;
    Spool& kept = *spool;
    const std::string path = joined(path_, find.name);
    if (!find.failure.empty()) {
      walk_.note({Note::Kind::Unreadable, path, -1, 1, find.failure});
    } else if (find.size > 0 && !walk_.reached()) {
      const std::size_t tag = walk_.tagOf(walk_.layers().probes[find.probe]->name());
      if (find.inFile) {
        ExtentStream bytes(kept.path(), find);
        walk_.visit(path, find.name, bytes, find.size, depth_ + 1, tag);
        if (bytes.error())
          walk_.note({Note::Kind::Unreadable, path, -1, 1, systemReason(bytes.error())});
      } else {
        MemoryByteStream bytes(find.memory);
        walk_.visit(path, find.name, bytes, find.size, depth_ + 1, tag);
      }
    }
    kept.release(find);
  }
}

// The own scan's host: passes everything on, remembering the pictures and
// halving the progress when what lies inside takes the second half.
class OwnHost final : public ScanHost {
 public:
  OwnHost(Walk& walk) : walk_(walk) {}
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    if (walk_.layerFirst_ && walk_.placed(start, length)) {
      ++walk_.ownSkipped_;
      ++walk_.summary_.duplicates;
      return;
    }
    walk_.own_[length].push_back(start);
    walk_.host_.imageFound(walk_.ownBase_ + number - walk_.ownSkipped_, start, length);
  }
  void progress(std::int64_t value) override {
    const std::int64_t half = walk_.layerFirst_ ? walk_.length_ / 2 : 0;
    walk_.lastProgress_ = walk_.halve_ ? half + value / 2 : value;
    walk_.host_.progress(walk_.lastProgress_);
  }
  void pumpEvents() override { walk_.host_.pumpEvents(); }
  void incompleteFound(std::int64_t start) override { walk_.host_.incompleteFound(start); }

 private:
  Walk& walk_;
};

// The host of a scan inside: progress in the source's terms, incomplete
// pictures as notes.
class InsideHost final : public ScanHost {
 public:
  InsideHost(Walk& walk, const std::string& path) : walk_(walk), path_(path) {}
  void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
  void progress(std::int64_t) override { walk_.progressInside(); }
  void pumpEvents() override { walk_.host_.pumpEvents(); }
  void incompleteFound(std::int64_t start) override {
    ++walk_.summary_.innerIncomplete;
    walk_.note({Note::Kind::Incomplete, path_, start});
  }

 private:
  Walk& walk_;
  const std::string& path_;
};

// The source as a layer opens it.
class SourceInput final : public LayerInput {
 public:
  SourceInput(const std::string& path, std::int64_t length) : path_(path), length_(length) {}
  ByteStream& stream() override {
    stream_ = std::make_unique<FileByteStream>(path_);
    return *stream_;
  }
  std::optional<std::string> file() override { return path_; }
  std::int64_t size() const override { return length_; }
  std::string name() const override { return fromPath(toPath(path_).filename()); }
  bool hasFile() const override { return true; }

 private:
  const std::string& path_;
  std::int64_t length_;
  std::unique_ptr<FileByteStream> stream_;
};

// A stream inside as a layer opens it; its copy, if the layer asks for a
// file, lives as long as the layer's open().
class InnerInput final : public LayerInput {
 public:
  InnerInput(Walk& walk, ByteStream& bytes, std::string name, const std::string& path,
             std::int64_t size)
      : walk_(walk), bytes_(bytes), name_(std::move(name)), path_(path), size_(size) {}
  ~InnerInput() override {
    if (!copy_.empty()) TemporaryFolder::remove(copy_);
  }
  ByteStream& stream() override { return bytes_; }
  std::optional<std::string> file() override {
    if (!copy_.empty()) return copy_;
    std::error_code error;
    {
      File out = walk_.temporary().create(copyName(name_), copy_, error);
      std::vector<char> block(kBlock);
      std::int64_t at = 0;
      while (!error) {
        const std::size_t got = bytes_.read(block.data(), block.size());
        if (got == 0) break;
        error = writeAt(out, at, block.data(), static_cast<std::int64_t>(got));
        at += static_cast<std::int64_t>(got);
      }
    }
    if (error || walk_.reached()) {
      // Past the limit the walk has said so; nothing else may be lost unsaid.
      if (error) walk_.note({Note::Kind::Unreadable, path_, -1, 1, systemReason(error)});
      if (!copy_.empty()) TemporaryFolder::remove(copy_);
      copy_.clear();
      return std::nullopt;
    }
    return copy_;
  }
  std::int64_t size() const override { return size_; }
  std::string name() const override { return name_; }

 private:
  Walk& walk_;
  ByteStream& bytes_;
  std::string name_;
  const std::string& path_;
  std::int64_t size_;
  std::string copy_;
};

class Context final : public LayerContext {
 public:
  Context(Walk& walk, const std::string& path, bool source)
      : walk_(walk), path_(path), source_(source) {}
  bool unpacked(std::int64_t bytes) override { return walk_.unpacked(bytes); }
  void note(Note note) override {
    ++told;
    note.member = joined(path_, note.member);
    walk_.note(note);
  }
  void pump() override { walk_.pump(); }
  void progress(std::int64_t consumed) override {
    if (source_) walk_.sourceRead(consumed);
  }
  std::int64_t told = 0;

 private:
  Walk& walk_;
  const std::string& path_;
  bool source_;
};

class Visitor final : public InnerVisitor {
 public:
  Visitor(Walk& walk, const std::string& path, int depth, std::size_t tag)
      : walk_(walk), path_(path), depth_(depth), tag_(tag) {}
  void inner(const std::string& name, ByteStream& bytes, std::int64_t size) override {
    ++yielded;
    walk_.visit(joined(path_, name), name, bytes, size, depth_, tag_);
  }
  std::int64_t yielded = 0;

 private:
  Walk& walk_;
  const std::string& path_;
  int depth_;
  std::size_t tag_;
};

WalkSummary Walk::run() {
  std::string head(static_cast<std::size_t>(std::clamp<std::int64_t>(
                       length_, 0, static_cast<std::int64_t>(kLayerHeadBytes))),
                   '\0');
  if (!head.empty()) {
    head.resize(static_cast<std::size_t>(
        source_.readAt(0, head.data(), static_cast<std::int64_t>(head.size()))));
    source_.close();
  }
  const auto [layer, bid] = bestBid(head, 1);
  halve_ = layer && bid >= kFirmBid;
  layerFirst_ = halve_ && layer->namesWhatItHolds();
  if (layerFirst_) {
    layerPhase_ = true;
    openSource(*layer);
    layerPhase_ = false;
    std::sort(placed_.begin(), placed_.end());
    std::sort(covered_.begin(), covered_.end());
    Stretches merged;
    for (const auto& stretch : covered_) {
      if (!merged.empty() && stretch.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, stretch.second);
      } else {
        merged.push_back(stretch);
      }
    }
    covered_ = std::move(merged);
  }
  ownBase_ = number_;

  std::optional<ProbeFeed> feed;
  std::optional<SharedReading> shared;
  if (!layers_.probes.empty()) {
    feed.emplace(*this, std::string(), 1, halve_, /*apart=*/true);
    shared.emplace(path_, length_, covered_, *feed);
  }
  {
    // Should the scan end early (cancelled, or the source unreadable), the
    // threads are stopped and joined on the way out.
    OwnHost own(*this);
    if (shared) {
      summary_.own = scanner_.scan(shared->stream(), length_, own);
    } else if (!covered_.empty()) {
      CoveredSource source(path_, covered_);
      summary_.own = scanner_.scan(source, length_, own);
    } else {
      summary_.own = scanner_.scan(path_, length_, own);
    }
  }
  summary_.own.pictures -= ownSkipped_;
  number_ = ownBase_ + summary_.own.pictures;
  if (shared) {
    shared->finish();
    shared.reset();
    feed->settle();
  }
  if (layer && !layerFirst_ && !reached_) openSource(*layer);
  // The probes' finds after what the source's layer yields: a picture both
  // give (an attachment the mail layer decodes, which the base64 probe finds
  // as a run too) keeps the name of the part that holds it.
  if (feed) feed->finishAndDescend();
  if (halve_ || summary_.lookedInside) {
    host_.progress(length_);
    host_.pumpEvents();
  }
  summary_.unpacked = std::min(used_, limit_);
  summary_.limitReached = reached_;
  return summary_;
}

void Walk::openSource(Layer& layer) {
  const std::string top;
  SourceInput input(path_, length_);
  Context context(*this, top, true);
  Visitor visitor(*this, top, 2, tagOf(layer.name()));
  layer.open(input, context, visitor);
  summary_.lookedInside = visitor.yielded > 0 || context.told > 0;
}

void Walk::visit(const std::string& path, const std::string& name, ByteStream& bytes,
                 std::int64_t size, int depth, std::size_t tag) {
  if (reached_) return;
  HeadStream head(bytes);
  const auto [layer, bid] = bestBid(head.peek(kLayerHeadBytes), kFirmBid);
  if (layer && depth <= limits_.maxDepth) {
    InnerInput input(*this, head, name, path, size);
    Context context(*this, path, false);
    Visitor visitor(*this, path, depth + 1, tagOf(layer->name()));
    layer->open(input, context, visitor);
    return;
  }
  if (layer) note({Note::Kind::DepthLimit, path});
  scanInside(path, head, size, depth, tag);
}

void Walk::scanInside(const std::string& path, ByteStream& bytes, std::int64_t size, int depth,
                      std::size_t tag) {
  ++summary_.innerStreams;
  // A large stream's probes go apart, beside its scan and its layer's
  // reading; a small one's are not worth their threads.
  const bool apart = size < 0 || size >= kProbedApartFrom;
  // A stream the source's own layer yields lies in the source itself: where
  // its pictures lie there, and which stretches it covers, are told.
  const ByteStream* placedIn = layerPhase_ && depth == 2 ? &bytes : nullptr;
  std::optional<ProbeFeed> feed;
  std::optional<ProbePipe> pipe;
  std::optional<SharedReading> shared;
  if (!layers_.probes.empty() && depth <= limits_.maxDepth) {
    feed.emplace(*this, path, depth, false, apart, /*besideTheScan=*/true);
    // One that lies there whole (a card's file) each probe reads there
    // itself; any other comes to them through a pipe.
    Pieces pieces = apart && placedIn ? piecesOf(bytes, size) : Pieces();
    if (!pieces.list.empty()) {
      shared.emplace(path_, size, std::move(pieces), *feed);
    } else if (apart) {
      pipe.emplace(*feed, pipeBlocks_);
    }
  }
  FedStream fed(bytes, feed ? &*feed : nullptr, pipe ? &*pipe : nullptr, shared ? &*shared : nullptr);
  InsideHost inside(*this, path);
  scanner_.scanStream(
      fed, inside, [&](const StreamPicture& picture) { found(path, picture, tag, placedIn); },
      history_,
      &memory_);
  if (placedIn && !reached_) {
    bytes.eachPlace([&](std::int64_t at, std::int64_t length) {
      if (covered_.size() < kRememberedPlaces) covered_.emplace_back(at, at + length);
    });
  }
  if (pipe) {
    pipe->finish();
    pipe.reset();
  }
  if (shared) {
    shared->finish();
    shared.reset();
  }
  if (feed) feed->finishAndDescend();
}

bool Walk::ownHolds(const PictureBytes& bytes) {
  const auto same = own_.find(bytes.size());
  if (same == own_.end()) return false;
  for (const std::int64_t offset : same->second) {
    if (sourceHolds(offset, bytes)) return true;
  }
  return false;
}

bool Walk::sourceHolds(std::int64_t offset, const PictureBytes& bytes) {
  block_.resize(kBlock);
  bool held = true;
  std::int64_t at = 0;
  for (std::string_view piece : {bytes.first, bytes.second}) {
    while (held && !piece.empty()) {
      const std::size_t n = std::min(piece.size(), block_.size());
      held = source_.readAt(offset + at, block_.data(), static_cast<std::int64_t>(n)) ==
                 static_cast<std::int64_t>(n) &&
             std::memcmp(block_.data(), piece.data(), n) == 0;
      piece.remove_prefix(n);
      at += static_cast<std::int64_t>(n);
    }
  }
  source_.close();
  return held;
}

bool Walk::seenElsewhere(const PictureBytes& bytes, std::size_t tag, std::int64_t place) {
  const auto same = seen_.find(bytes.size());
  std::optional<PictureKey> key;
  if (same != seen_.end()) {
    for (const Seen& seen : same->second) {
      if (seen.tag == tag) continue;
      if (seen.place >= 0) {
        if (sourceHolds(seen.place, bytes)) return true;
        continue;
      }
      if (!key) key = keyOf(bytes);
      if (*key == seen.key) return true;
    }
  }
  if (seenCount_ < kRememberedInside) {
    ++seenCount_;
    seen_[bytes.size()].push_back(
        place >= 0 ? Seen{tag, place, {}} : Seen{tag, -1, key ? *key : keyOf(bytes)});
  }
  return false;
}

void Walk::found(const std::string& path, const StreamPicture& picture, std::size_t tag,
                 const ByteStream* placedIn) {
  if (ownHolds(picture.bytes)) {
    ++summary_.duplicates;
    return;
  }
  // Only a walk of several layers and probes can find one picture twice
  // inside; one layer's members are each its own.
  // Where it lies whole in the source, if it does: -1 else.
  const std::int64_t at =
      placedIn ? placedIn->placeOf(picture.offset, picture.bytes.size()).value_or(-1) : -1;
  if (tags_.size() > 1 && seenElsewhere(picture.bytes, tag, at)) {
    ++summary_.duplicates;
    return;
  }
  if (at >= 0 && placed_.size() < kRememberedPlaces) placed_.emplace_back(at, picture.bytes.size());
  ++summary_.innerPictures;
  StreamPicture numbered = picture;
  numbered.number = ++number_;
  numbered.member = path;
  numbered.place = at;
  host_.streamImageFound(numbered);
  progressInside();
  host_.pumpEvents();
}

}  // namespace

LayerWalk::LayerWalk(LayerSet& layers, WalkLimits limits, std::size_t history,
                     AnyJpegScanner scanner)
    : layers_(layers), limits_(std::move(limits)), history_(history), scanner_(scanner) {}

WalkSummary LayerWalk::run(const std::string& path, std::int64_t length, ScanHost& host,
                           const NoteFound& noteFound) const {
  Walk walk(layers_, limits_, history_, scanner_, path, length, host, noteFound);
  return walk.run();
}

}  // namespace mabrel
