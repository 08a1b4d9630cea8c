// ProgressDisplay: the progress bar drawn into a PictureBox.
//
// The main window owns one for its progress box and forwards the run's
// progress operations to it. The decisions (what to clear, which blocks to
// fill) come from ProgressBar in src/progress; this class only carries them out
// on the box and turns a guard into a message (through the window's
// MessageBoxes, like every other message) followed by the end of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "progress/progress_bar.h"

namespace mabrel {

class MessageBoxes;
class PictureBox;

class ProgressDisplay {
 public:
  // The geometry is taken from box's inner size now and kept; size the box
  // before constructing this. box and boxes must outlive the display.
  // end_program runs after a guard's message has been dismissed; it is meant
  // not to return, and if it does (as in tests) DrawProgress returns without
  // drawing.
  ProgressDisplay(PictureBox& box, MessageBoxes& boxes, std::function<void()> end_program);

  void setProgressRange(std::int64_t min, std::int64_t max);

  // Shows position p; see ProgressBar::DrawProgress. On a guard shows its text
  // through boxes.information, then calls end_program.
  void DrawProgress(std::int64_t p);

  const ProgressBar& bar() const { return bar_; }

 private:
  PictureBox& box_;
  MessageBoxes& boxes_;
  ProgressBar bar_;
  std::function<void()> end_program_;
  // Blocks filled from the first on since the bar was last cleared.
  std::size_t filled_ = 0;
};

}  // namespace mabrel
