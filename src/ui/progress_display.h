// ProgressDisplay: the progress bar drawn into a PictureBox.
//
// The main window owns one for its progress box and forwards the run's
// progress operations to it. The decisions (what to clear, which blocks to
// fill) come from ProgressBar in src/progress; this class only carries them out
// on the box and turns a guard into a message box followed by the end of the
// program.
#pragma once

#include <cstdint>
#include <functional>

#include "progress/progress_bar.h"

class QWidget;

namespace mabrel {

class PictureBox;

// Ends the process at once with a failure status, without returning to the
// event loop or running any window's close handling.
[[noreturn]] void endProgramNow();

class ProgressDisplay {
 public:
  // The geometry is taken from box's inner size now and kept; size the box
  // before constructing this. box must outlive the display. end_program runs
  // after a guard's message has been dismissed; it is meant not to return, and
  // if it does (as in tests) DrawProgress returns without drawing.
  explicit ProgressDisplay(PictureBox& box, std::function<void()> end_program = endProgramNow);

  void setProgressRange(std::int64_t min, std::int64_t max);

  // Shows position p; see ProgressBar::DrawProgress. On a guard shows its text
  // in a modal message box with an OK button over the box's window, then calls
  // end_program.
  void DrawProgress(std::int64_t p);

  const ProgressBar& bar() const { return bar_; }

 private:
  PictureBox& box_;
  ProgressBar bar_;
  std::function<void()> end_program_;
};

}  // namespace mabrel
