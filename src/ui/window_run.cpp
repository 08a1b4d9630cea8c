#include "ui/window_run.h"

#include "extract/any_jpeg_scanner.h"
#include "extract/incomplete_note.h"

namespace mabrel {

WindowRun::WindowRun(RunHost& window, ChoiceState& state, const JpegPatterns& patterns,
                     bool anyJpeg, const PickedSource* picked)
    : window_(window), state_(state), patterns_(patterns), anyJpeg_(anyJpeg), picked_(picked) {}

ExtractionRun::Outcome WindowRun::run() {
  RunOptions options;
  if (anyJpeg_) {
    options.scanRule = [](const std::string& path, std::int64_t length, ScanHost& scan) {
      AnyJpegScanner().scan(path, length, scan);
    };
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
  if (loadEnabled_ || incomplete_ == 0) {
    window_.message(text);
    return;
  }
  window_.message(incompleteNote(incomplete_, incompleteNamed_) + "\n" + text);
}

}  // namespace mabrel
