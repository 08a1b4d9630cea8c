// Drawing decisions of the progress bar; see progress_bar.h.
#include "progress/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mabrel {

namespace {

const char* guardText(ProgressGuardError::Kind kind) {
  switch (kind) {
    case ProgressGuardError::Kind::kRangeInverted:
      return "PMin > PMax";
    case ProgressGuardError::Kind::kOverflow:
      break;
  }
  return "ｵｰﾊﾞｰﾌﾛｰ";
}

}  // namespace

ProgressGuardError::ProgressGuardError(Kind kind)
    : std::runtime_error(guardText(kind)), kind_(kind) {}

ProgressPaint ProgressBar::DrawProgress(std::int64_t p) {
  if (p == 0) {
    VChk_ = 0;
    return {ProgressPaint::Kind::kClear, {clearRect(geometry_)}};
  }
  if (PMax_ < PMin_) {
    throw ProgressGuardError(ProgressGuardError::Kind::kRangeInverted);
  }
  const std::int16_t b = blockCount(p);
  if (b == VChk_) {
    return {};
  }
  VChk_ = b;
  ProgressPaint paint{ProgressPaint::Kind::kBlocks, {}};
  for (int i = 0; i <= b; ++i) {
    paint.rects.push_back(blockRect(geometry_, i));
  }
  return paint;
}

std::int16_t ProgressBar::blockCount(std::int64_t p) const {
  // PMax >= PMin here, so the difference is exact as an unsigned 64-bit value
  // even where the signed subtraction would overflow.
  const std::uint64_t range = static_cast<std::uint64_t>(PMax_) - static_cast<std::uint64_t>(PMin_);
  if (range == 0) {
    // p * q / 0: no count exists for a position in an empty range.
    throw ProgressGuardError(ProgressGuardError::Kind::kOverflow);
  }
  const double q = blocksAcross(geometry_);
  // r > q holds exactly when p > range (q is never negative), so the guard is
  // decided on the integers. In double precision p * q is rounded once p
  // passes 2^29, which can put r a hair above q at the final position of a
  // large source; the same rounding is why r is capped at q below.
  if (p > 0 && static_cast<std::uint64_t>(p) > range && q > 0) {
    throw ProgressGuardError(ProgressGuardError::Kind::kOverflow);
  }
  const double r = std::min(q, static_cast<double>(p) * q / static_cast<double>(range));
  const double b = std::floor(r);
  if (b < std::numeric_limits<std::int16_t>::min() ||
      b > std::numeric_limits<std::int16_t>::max()) {
    throw ProgressGuardError(ProgressGuardError::Kind::kOverflow);
  }
  return static_cast<std::int16_t>(b);
}

}  // namespace mabrel
