// FailedWalks: where earlier failed segment walks went, so that a later walk
// that joins one of their paths can fail at once instead of walking it again.
//
// AnyJpegScanner walks a picture marker by marker. What happens after a
// marker depends only on where that marker stands and on how much of a
// picture the walk has seen so far (a frame header; a frame header and a
// scan). So when a walk that passed position p with that much seen failed,
// every later walk that reaches p having seen as much or less fails too (with
// less seen it can only fail sooner). Without this, a source whose candidate
// pictures chain into one another by their segment lengths costs a walk to
// the end of the chain from every candidate: quadratic in the chain's length.
//
// Memory is bounded. During a walk the markers it passes are kept in a trail
// of at most trailCapacity entries; when it fills, every other entry goes and
// from then on only every second marker is kept, and so on, so the trail
// spans the whole walk with even gaps. When the walk fails, the trail goes
// into a hash table of at most `capacity` entries. A later walk that joins a
// remembered path then walks at most one gap before it reaches a remembered
// marker, and what it walked on the way is remembered densely in turn: a
// chain of any length costs about two walks along it. Entries lying before
// the current walk's start are dead (walks only go forward) and are dropped
// first when the table is full; if that is not enough, every other entry in
// file order goes, which widens the gaps evenly rather than losing a stretch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mabrel {

class FailedWalks {
 public:
  // How much of a picture a walk has seen; a walk's level only rises.
  enum Level : std::uint8_t {
    Nothing = 0,       // no frame header yet
    Frame = 1,         // a frame header, no scan
    FrameAndScan = 2,  // a frame header and a scan
  };

  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 16;
  static constexpr std::size_t kDefaultTrailCapacity = std::size_t{1} << 14;

  // Both must be at least 2 (else std::invalid_argument). Nothing is
  // allocated until a walk records something.
  explicit FailedWalks(std::size_t capacity = kDefaultCapacity,
                       std::size_t trailCapacity = kDefaultTrailCapacity);

  // Starts a new walk whose first marker is at firstMarker; starts must not
  // decrease. Entries before firstMarker can no longer be met.
  void beginWalk(std::int64_t firstMarker);

  // The current walk stands at a marker at `position` with `level` seen.
  // True when an earlier failed walk passed the same position with at least
  // that level: this walk fails too.
  bool knownToFail(std::int64_t position, Level level) {
    trailStep(position, level);
    return count_ > 0 && lookUp(position, level);
  }

  // The current walk failed: its trail is remembered.
  void walkFailed();

  // Entries in the table, dead ones included; never more than the capacity.
  std::size_t size() const { return count_; }

 private:
  static constexpr std::int64_t kEmpty = -1;

  static std::int64_t key(std::int64_t position, Level level) { return position << 2 | level; }
  static std::int64_t positionOf(std::int64_t key) { return key >> 2; }

  void trailStep(std::int64_t position, Level level) {
    if ((steps_++ & (period_ - 1)) == 0) keepInTrail(key(position, level));
  }
  void keepInTrail(std::int64_t entry);
  bool lookUp(std::int64_t position, Level level) const;
  std::size_t slotOf(std::int64_t position) const;
  void insert(std::int64_t entry);
  // Makes room for one more entry: grows the table, or drops dead entries,
  // or thins the live ones.
  void makeRoom();
  void rebuild(std::size_t slots, std::vector<std::int64_t> entries);

  const std::size_t capacity_;
  const std::size_t trailCapacity_;

  std::vector<std::int64_t> trail_;
  std::uint64_t steps_ = 0;
  std::uint64_t period_ = 1;

  // Open addressing with linear probing; at most half the slots are used.
  std::vector<std::int64_t> slots_;
  std::size_t count_ = 0;
  int shift_ = 64;
  std::int64_t floor_ = 0;
};

}  // namespace mabrel
