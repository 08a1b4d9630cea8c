// Tests of FailedWalks on walks made up in the test: which later walks fail
// at a remembered marker, how far a joining walk goes before it meets one,
// and the bound on what is kept.
#include "extract/failed_walks.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mabrel {
namespace {

using Level = FailedWalks::Level;

// Walks the markers first, first + step, ... with `level` until the memory
// says the walk fails or `limit` markers have been passed; returns how many
// were passed before it failed, or limit.
std::int64_t walkUntilKnown(FailedWalks& memory, std::int64_t first, std::int64_t step,
                            std::int64_t limit, Level level = FailedWalks::Nothing) {
  memory.beginWalk(first);
  for (std::int64_t i = 0; i < limit; ++i) {
    if (memory.knownToFail(first + i * step, level)) return i;
  }
  return limit;
}

TEST(FailedWalks, AWalkFailsWhereAFailedWalkHadSeenAsMuchOrMore) {
  FailedWalks memory;
  memory.beginWalk(10);
  EXPECT_FALSE(memory.knownToFail(10, FailedWalks::Nothing));
  EXPECT_FALSE(memory.knownToFail(20, FailedWalks::Frame));
  EXPECT_FALSE(memory.knownToFail(30, FailedWalks::FrameAndScan));
  memory.walkFailed();
  // A walk that ended a picture leaves nothing behind.
  memory.beginWalk(40);
  EXPECT_FALSE(memory.knownToFail(50, FailedWalks::Nothing));

  struct Case {
    std::int64_t position;
    Level level;
    bool fails;
  };
  const Case cases[] = {
      {20, FailedWalks::Nothing, true},       {20, FailedWalks::Frame, true},
      {20, FailedWalks::FrameAndScan, false}, {30, FailedWalks::FrameAndScan, true},
      {25, FailedWalks::Nothing, false},  // never passed
      {50, FailedWalks::Nothing, false},  // passed by a walk that did not fail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " at level " + std::to_string(c.level));
    memory.beginWalk(15);
    EXPECT_EQ(memory.knownToFail(c.position, c.level), c.fails);
  }
}

// One long failed walk, then a walk from every one of its first markers, as
// in a chain of picture starts: together they pass about as many markers as
// the chain has, not one walk to its end per start.
TEST(FailedWalks, WalksJoiningAFailedWalkAreShort) {
  FailedWalks memory;
  constexpr std::int64_t kChain = 1000000;
  ASSERT_EQ(walkUntilKnown(memory, 0, 6, kChain), kChain);
  memory.walkFailed();
  std::int64_t passed = 0;
  for (std::int64_t start = 1; start < 200000; ++start) {
    const std::int64_t n = walkUntilKnown(memory, 6 * start, 6, kChain - start);
    ASSERT_LT(n, kChain - start) << "the walk from " << start << " did not fail";
    passed += n;
    memory.walkFailed();
    ASSERT_LE(memory.size(), FailedWalks::kDefaultCapacity);
  }
  EXPECT_LE(passed, 2 * 200000);
}

// With a table far too small for the walks it never holds more than its
// capacity, and what it keeps is still spread along the path, so the walks
// joining it stay much shorter than walks to the path's end.
TEST(FailedWalks, ATinyTableStaysWithinItsCapacity) {
  FailedWalks memory(16, 4);
  constexpr std::int64_t kChain = 5000;
  walkUntilKnown(memory, 0, 3, kChain);
  memory.walkFailed();
  std::int64_t passed = 0;
  std::int64_t toTheEnd = 0;
  for (std::int64_t start = 1; start < kChain; start += 7) {
    passed += walkUntilKnown(memory, 3 * start, 3, kChain - start);
    toTheEnd += kChain - start;
    memory.walkFailed();
    ASSERT_LE(memory.size(), 16u);
  }
  EXPECT_LT(passed, toTheEnd / 10);
}

TEST(FailedWalks, CapacitiesBelowTwoAreRefused) {
  EXPECT_THROW(FailedWalks(1, 4), std::invalid_argument);
  EXPECT_THROW(FailedWalks(16, 1), std::invalid_argument);
}

}  // namespace
}  // namespace mabrel
