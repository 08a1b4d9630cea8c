// Tests of the progress bar's geometry and of the paints DrawProgress decides.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "progress/progress_bar.h"
#include "progress/progress_geometry.h"

namespace mabrel {
namespace {

using Kind = ProgressPaint::Kind;

// ---- Geometry -------------------------------------------------------------

struct GeometryCase {
  int width;
  int height;
  float PH, PW, XW, XP;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.width << " x " << c.height; }

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTable, FollowsTheInnerSize) {
  const GeometryCase& c = GetParam();
  const ProgressGeometry g = progressGeometry(c.width, c.height);
  EXPECT_EQ(g.PH, c.PH);
  EXPECT_EQ(g.PW, c.PW);
  EXPECT_EQ(g.XW, c.XW);
  EXPECT_EQ(g.XP, c.XP);
}

INSTANTIATE_TEST_SUITE_P(InnerSizes, GeometryTable,
                         ::testing::Values(
                             // The bar of the main window at 96 DPI.
                             GeometryCase{269, 13, 12, 269, 7, 10},
                             // (20 + 0 + 5) / 10 = 2.5: the block width is rounded down.
                             GeometryCase{269, 5, 4, 269, 2, 5},
                             GeometryCase{400, 20, 19, 400, 12, 15},
                             // Below PH 4 the width goes negative and is still rounded down.
                             GeometryCase{50, 1, 0, 50, -1, 2}, GeometryCase{0, 0, -1, 0, -1, 2},
                             // Only here does single precision show in the width: the exact value
                             // is 209751.5, a float sum rounds it up to 209752.
                             GeometryCase{10, 316608, 316607, 10, 209752, 209755}));

TEST(Geometry, RejectsNegativeSizes) {
  EXPECT_THROW(progressGeometry(-1, 13), std::invalid_argument);
  EXPECT_THROW(progressGeometry(269, -1), std::invalid_argument);
}

// ---- Paint sequences ------------------------------------------------------

// Blocks 0 to last in the 269 x 13 geometry: 7 wide at a pitch of 10, rows 1
// to 11.
std::vector<BarRect> blocksUpTo(int last) {
  std::vector<BarRect> rects;
  for (int i = 0; i <= last; ++i) {
    rects.push_back({1 + 10 * i, 1, 8 + 10 * i, 12});
  }
  return rects;
}

ProgressPaint blocks(int last) { return {Kind::kBlocks, blocksUpTo(last)}; }
ProgressPaint nothing() { return {}; }
ProgressPaint cleared() { return {Kind::kClear, {{1, 1, 269, 12}}}; }

struct Call {
  std::int64_t p;
  ProgressPaint paint;
  std::int16_t count_after;
};

struct SequenceCase {
  std::string name;
  std::vector<Call> calls;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// A bar of the main window's size over a 269-byte source: position p shows
// about p / 10 blocks. Positions are picked away from multiples of ten except
// where the rounding is the point.
class PaintSequence : public ::testing::TestWithParam<SequenceCase> {
 protected:
  ProgressBar bar_{progressGeometry(269, 13)};
};

TEST_P(PaintSequence, PaintsWhatEachCallDecides) {
  bar_.setProgressRange(0, 269);
  const auto& calls = GetParam().calls;
  for (std::size_t n = 0; n < calls.size(); ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + ", p = " + std::to_string(calls[n].p));
    EXPECT_EQ(bar_.DrawProgress(calls[n].p), calls[n].paint);
    EXPECT_EQ(bar_.VChk(), calls[n].count_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PaintSequence,
    ::testing::Values(
        // The count starts at 0, so a first position in block 0 paints nothing.
        SequenceCase{"ZeroClearsWhateverWasDrawn",
                     {{155, blocks(15), 15},
                      {0, cleared(), 0},
                      {5, nothing(), 0},
                      {15, blocks(1), 1},
                      {0, cleared(), 0},
                      {0, cleared(), 0}}},
        SequenceCase{"NegativePositionPaintsNothingButIsRemembered",
                     {{-15, {Kind::kBlocks, {}}, -2}, {-12, nothing(), -2}, {5, blocks(0), 0}}},
        SequenceCase{
            "SameCountPaintsOnce",
            {{31, blocks(3), 3}, {35, nothing(), 3}, {39, nothing(), 3}, {41, blocks(4), 4}}},
        // Going down repaints the lower blocks and asks for no clear.
        SequenceCase{"FallingCountKeepsTheBlocksShown",
                     {{155, blocks(15), 15}, {55, blocks(5), 5}}},
        SequenceCase{"FinalCallPaintsTheWholeRow",
                     {{0, cleared(), 0}, {101, blocks(10), 10}, {269, blocks(26), 26}}},
        // q is 26.9 in single precision, a little below 26.9: 20 of 269 bytes
        // is 1.99999997 blocks, not 2.
        SequenceCase{"BlockCountUsesSinglePrecisionRowLength",
                     {{20, blocks(1), 1}, {21, blocks(2), 2}}}),
    [](const auto& info) { return info.param.name; });

TEST(ProgressBar, SecondRunOnASmallSourceClearsThenFillsTheRow) {
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(0, 269);
  bar.DrawProgress(0);
  bar.DrawProgress(269);
  bar.setProgressRange(0, 50);
  EXPECT_EQ(bar.DrawProgress(0), cleared());
  EXPECT_EQ(bar.DrawProgress(49), blocks(26));  // 26.36 blocks
  EXPECT_EQ(bar.DrawProgress(50), nothing());
}

// ---- Guards ---------------------------------------------------------------

struct GuardCase {
  std::string name;
  std::int64_t min, max, p;
  ProgressGuardError::Kind kind;
  std::string text;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class Guards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guards, ReportTheirTextAndLeaveTheStateAlone) {
  const GuardCase& c = GetParam();
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(0, 269);
  bar.DrawProgress(155);
  bar.setProgressRange(c.min, c.max);
  try {
    bar.DrawProgress(c.p);
    FAIL() << "no guard fired";
  } catch (const ProgressGuardError& e) {
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
  EXPECT_EQ(bar.VChk(), 15);
}

constexpr auto kInverted = ProgressGuardError::Kind::kRangeInverted;
constexpr auto kOverflow = ProgressGuardError::Kind::kOverflow;
INSTANTIATE_TEST_SUITE_P(
    Fire, Guards,
    ::testing::Values(
        GuardCase{"InvertedRange", 10, 5, 7, kInverted, "PMin > PMax"},
        // Checked before the position is looked at.
        GuardCase{"InvertedRangeBeyondPosition", 10, 5, 1000, kInverted, "PMin > PMax"},
        GuardCase{"PastTheEnd", 0, 269, 270, kOverflow, "ｵｰﾊﾞｰﾌﾛｰ"},
        GuardCase{"PastTheEndOfFourGiB", 0, 1LL << 32, (1LL << 32) + 1, kOverflow, "ｵｰﾊﾞｰﾌﾛｰ"},
        GuardCase{"EmptyRangePositive", 0, 0, 1, kOverflow, "ｵｰﾊﾞｰﾌﾛｰ"},
        GuardCase{"EmptyRangeNegative", 0, 0, -1, kOverflow, "ｵｰﾊﾞｰﾌﾛｰ"},
        // -100000 blocks do not fit the 16-bit count.
        GuardCase{"CountBelowSixteenBits", 0, 269, -1000000, kOverflow, "ｵｰﾊﾞｰﾌﾛｰ"}),
    [](const auto& info) { return info.param.name; });

TEST(ProgressBar, ZeroClearsEvenWithAnInvertedRange) {
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(10, 5);
  EXPECT_EQ(bar.DrawProgress(0), cleared());
}

// The widest range there is: its length overflows a signed subtraction.
TEST(ProgressBar, WidestRangeStillCounts) {
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(INT64_MIN, INT64_MAX);
  EXPECT_EQ(bar.DrawProgress(INT64_MAX), blocks(13));  // half the range: 13.45
}

// ---- Large sources --------------------------------------------------------

// Sources of 2^29 bytes and more. Apart from 4 GiB itself these are lengths L
// for which L * 26.9f rounds upwards in double precision, so that dividing
// back by L lands above q.
class LargeSource : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(LargeSource, LastPositionShowsTheFullRowWithoutOverflow) {
  const std::int64_t length = GetParam();
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(0, length);
  EXPECT_EQ(bar.DrawProgress(0), cleared());
  EXPECT_EQ(bar.DrawProgress(length - 1), blocks(26));
  EXPECT_EQ(bar.DrawProgress(length), nothing());
  EXPECT_EQ(bar.VChk(), 26);
  EXPECT_THROW(bar.DrawProgress(length + 1), ProgressGuardError);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LargeSource,
                         ::testing::Values(std::int64_t{1} << 32,  // 4 GiB
                                           std::int64_t{4294967284}, std::int64_t{4000000004},
                                           std::int64_t{1610612738}, std::int64_t{17179869136}));

TEST(ProgressBar, PositionsPastThirtyTwoBitsCount) {
  ProgressBar bar(progressGeometry(269, 13));
  bar.setProgressRange(0, std::int64_t{1} << 32);
  EXPECT_EQ(bar.DrawProgress(std::int64_t{3} << 30), blocks(20));  // 20.17
}

}  // namespace
}  // namespace mabrel
