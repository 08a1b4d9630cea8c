// The progress bar's state and its drawing decisions, as plain values.
//
// ProgressBar holds the range a run reports against and the block count shown
// last, and turns each position into what the picture box has to do: clear the
// bar, do nothing, or fill a row of blocks. It draws nothing itself; the widget
// side (src/ui/progress_display.h) applies the returned ProgressPaint to a
// PictureBox and handles the two guards by telling the user and ending the
// program.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "progress/progress_geometry.h"

namespace mabrel {

// What one DrawProgress call asks of the picture box.
struct ProgressPaint {
  enum class Kind {
    kNothing,  // the block count has not changed: leave the box as it is
    kClear,    // fill rects[0] with the background colour
    kBlocks,   // fill every rect, blocks 0 to b in order, with the block colour;
               // empty when b is negative
  };
  Kind kind = Kind::kNothing;
  std::vector<BarRect> rects;

  bool operator==(const ProgressPaint&) const = default;
};

// Thrown by ProgressBar::DrawProgress when the range or the position cannot be
// shown. what() is the text to put in front of the user, exactly as the program
// shows it.
class ProgressGuardError : public std::runtime_error {
 public:
  enum class Kind {
    kRangeInverted,  // PMax < PMin: "PMin > PMax"
    kOverflow,       // the position lies beyond the range: "ｵｰﾊﾞｰﾌﾛｰ"
  };
  explicit ProgressGuardError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class ProgressBar {
 public:
  explicit ProgressBar(const ProgressGeometry& geometry) : geometry_(geometry) {}

  const ProgressGeometry& geometry() const { return geometry_; }

  // Stores the range. Nothing is checked here; an inverted range is reported
  // by the next DrawProgress with a non-zero position.
  void setProgressRange(std::int64_t min, std::int64_t max) {
    PMin_ = min;
    PMax_ = max;
  }

  // Decides what position p shows:
  //  - p == 0 clears the whole bar and resets the count shown to 0;
  //  - otherwise the block count b = floor(p * q / (PMax - PMin)), q being
  //    blocksAcross(); if b equals the count shown last nothing is painted,
  //    else b becomes the count shown and blocks 0 to b are filled (none when
  //    b is negative). Blocks are never taken away except by a clear.
  // At p == PMax - PMin the count is exactly q rounded down, whatever the size.
  // Throws ProgressGuardError (and leaves the state as it was) when PMax < PMin,
  // when p lies beyond PMax - PMin, and when the count does not fit 16 bits or
  // the range is empty for a non-zero p.
  ProgressPaint DrawProgress(std::int64_t p);

  std::int64_t PMin() const { return PMin_; }
  std::int64_t PMax() const { return PMax_; }
  // The block count painted last; 0 at start and after a clear.
  std::int16_t VChk() const { return VChk_; }

 private:
  std::int16_t blockCount(std::int64_t p) const;

  ProgressGeometry geometry_;
  std::int64_t PMin_ = 0;
  std::int64_t PMax_ = 0;
  std::int16_t VChk_ = 0;
};

}  // namespace mabrel
