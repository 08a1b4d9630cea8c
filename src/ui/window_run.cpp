#include "ui/window_run.h"

#include "extract/full_scan/full_scan.h"
#include "extract/incomplete_note.h"

namespace mabrel {

WindowRun::WindowRun(RunHost& window, ChoiceState& state, const JpegPatterns& patterns,
                     bool fullRule, const PickedSource* picked)
    : window_(window), state_(state), patterns_(patterns), fullRule_(fullRule), picked_(picked) {}

ExtractionRun::Outcome WindowRun::run() {
  RunOptions options;
  if (fullRule_) {
    options.scanRule = scanRuleFor(fullScanChoice(), patterns_, checkNotes_);
    options.observer = this;
  }
  ExtractionRun extraction(state_, patterns_, options);
  extraction.run(*this);
  return extraction.outcome();
}

void WindowRun::chooseSource() {
  if (!picked_) {
    window_.chooseSource();
    return;
  }
  state_.jpPath = picked_->folder;
  state_.jpName = picked_->name;
  // The chooser's check box shows subfolder mode as aDir being set, which
  // after a run in that mode holds the last subfolder's name.
  state_.aDir = state_.aDir.empty() ? "" : "1";
}

void WindowRun::incompleteFound(const IncompletePicture& picture) {
  ++incomplete_;
  if (incompleteNamed_.size() < kIncompleteNoteNamed) incompleteNamed_.push_back(picture.offset);
}

void WindowRun::setLoadEnabled(bool enabled) {
  loadEnabled_ = enabled;
  window_.setLoadEnabled(enabled);
}

void WindowRun::message(const std::string& text) {
  // Only the final message comes while the button is disabled, after the
  // scan has ended: the rule has written its last note.
  if (loadEnabled_ || (incomplete_ == 0 && checkNotes_.empty())) {
    window_.message(text);
    return;
  }
  std::string notes;
  if (incomplete_ > 0) notes += incompleteNote(incomplete_, incompleteNamed_) + "\n";
  for (const std::string& line : checkNotes_.lines()) notes += line + "\n";
  window_.message(notes + text);
}

}  // namespace mabrel
