// The trail of the current walk and the table of failed walks' markers.
#include "extract/failed_walks.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace mabrel {

FailedWalks::FailedWalks(std::size_t capacity, std::size_t trailCapacity)
    : capacity_(capacity), trailCapacity_(trailCapacity) {
  if (capacity_ < 2 || trailCapacity_ < 2) {
    throw std::invalid_argument("FailedWalks: capacities must be 2 or more");
  }
}

// Resetting steps_ and period_ puts the first marker, step 0, into the trail. The trail of a walk
// that did not fail is dropped here without reaching the table.
void FailedWalks::beginWalk(std::int64_t firstMarker) {
  trail_.clear();
  steps_ = 0;
  period_ = 1;
  floor_ = firstMarker;
}

// steps_ already counts this marker, so its own index is steps_ - 1. With a capacity of 4, steps 0
// to 3 fill the trail; step 4 thins it to 0 and 2, doubles the period to 2 and, being even, is
// kept.
void FailedWalks::keepInTrail(std::int64_t entry) {
  if (trail_.size() == trailCapacity_) {
    // Keep the entries of the even steps of the new, doubled period.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trail_.size(); i += 2) trail_[kept++] = trail_[i];
    trail_.resize(kept);
    period_ *= 2;
    if (((steps_ - 1) & (period_ - 1)) != 0) return;
  }
  trail_.push_back(entry);
}

void FailedWalks::walkFailed() {
  for (const std::int64_t entry : trail_) insert(entry);
  trail_.clear();
}

// Needs a table with slots: knownToFail checks count_ first, and insert makes room in an empty
// table. The product's top bits pick the start (64 slots, shift_ 58: 0 to 63); probing ends
// because at least half the slots are empty.
std::size_t FailedWalks::slotOf(std::int64_t position) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(
      (static_cast<std::uint64_t>(position) * 0x9E3779B97F4A7C15u) >> shift_);
  while (slots_[i] != kEmpty && positionOf(slots_[i]) != position) i = (i + 1) & mask;
  return i;
}

bool FailedWalks::lookUp(std::int64_t position, Level level) const {
  const std::int64_t slot = slots_[slotOf(position)];
  return slot != kEmpty && (slot & 3) >= level;
}

void FailedWalks::insert(std::int64_t entry) {
  const std::int64_t position = positionOf(entry);
  if (!slots_.empty()) {
    std::int64_t& slot = slots_[slotOf(position)];
    if (slot != kEmpty) {
      slot = std::max(slot, entry);  // the same position: the higher level
      return;
    }
  }
  if (count_ >= capacity_ || (count_ + 1) * 2 > slots_.size()) makeRoom();
  // The slot is looked up anew because makeRoom may have moved the entries.
  slots_[slotOf(position)] = entry;
  ++count_;
}

void FailedWalks::makeRoom() {
  std::vector<std::int64_t> live;
  live.reserve(count_);
  for (const std::int64_t slot : slots_) {
    if (slot != kEmpty && positionOf(slot) >= floor_) live.push_back(slot);
  }
  const std::size_t maxSlots = std::bit_ceil(2 * capacity_);
  if (count_ < capacity_ && slots_.size() < maxSlots) {
    rebuild(std::max<std::size_t>(64, 2 * slots_.size()), std::move(live));
    return;
  }
  // Thinning is skipped when dropping dead entries has already freed half the capacity. Sorting by
  // key is sorting by position, so the gaps widen evenly along the file.
  if (live.size() * 2 > capacity_) {
    std::sort(live.begin(), live.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < live.size(); i += 2) live[kept++] = live[i];
    live.resize(kept);
  }
  rebuild(slots_.size(), std::move(live));
}

// The slot count must be a power of two, for slotOf's mask and shift_. Positions must be distinct,
// since a second entry for one would overwrite the first yet be counted.
void FailedWalks::rebuild(std::size_t slots, std::vector<std::int64_t> entries) {
  slots_.assign(slots, kEmpty);
  shift_ = 64 - std::countr_zero(slots);
  count_ = 0;
  for (const std::int64_t entry : entries) {
    slots_[slotOf(positionOf(entry))] = entry;
    ++count_;
  }
}

}  // namespace mabrel
