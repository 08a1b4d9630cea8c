// WindowRun: one extraction run of the main window, with the desktop's extras.
//
// The run is the same ExtractionRun that "load file" starts, with the window
// as its host; WindowRun stands between the two for what the window adds:
//
// - a source handed over from outside the chooser (a drop, "Open with"):
//   chooseSource then sets jpPath and jpName as a click on the file in the
//   chooser does, and aDir back to "1" in subfolder mode, without showing it;
// - the full rule of "すべての種類の JPEG を探す" in place of JpegScanner's:
//   the segment walk, inside the archives and compressed streams too and
//   with every picture decoded before it is written, as far as the build has
//   libarchive and TurboJPEG (fullScanChoice; without both, the walk alone).
//   The run's notes go into its final message before the destination, in
//   the lines the command line prints after its summary (noteLines): the
//   incomplete pictures of the source's own bytes, then those inside
//   members, broken pictures held back, kinds written unchecked, members
//   encrypted or unreadable, where an archive's reading stopped, the limits.
//   Names and reasons in them are shown with their controls and
//   bidirectional formatting characters escaped (escapeForWindow), so that
//   no name can forge a line of the message or turn one around.
//
// Everything else goes to the window unchanged, so with neither extra a run
// is exactly the one "load file" has always made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extract/extraction_run.h"
#include "extract/run_host.h"
#include "settings/choice_state.h"

namespace mabrel {

// A file picked without the chooser: its folder, ending in a separator, and
// its name, as the chooser would leave them in jpPath and jpName.
struct PickedSource {
  std::string folder;
  std::string name;
};

// `text` as the window shows a name from inside a source: C0 controls and
// DEL C-style ("\n", "\t", "\x1b"), the C1 controls and the bidirectional
// formatting characters (bidiControlLength) as "\u0085", "\u202e"; the rest
// as it is.
std::string escapeForWindow(std::string_view text);

class WindowRun final : public RunHost, private RunObserver {
 public:
  // `window`, `state`, `patterns` and `picked` are not owned and must outlive
  // the object; `picked` null shows the chooser as usual. `fullRule`: the
  // menu item is on.
  WindowRun(RunHost& window, ChoiceState& state, const JpegPatterns& patterns, bool fullRule,
            const PickedSource* picked);

  // Performs the run. Exceptions the window throws (to unwind a run whose
  // program has ended) propagate, as ExtractionRun::run lets them.
  ExtractionRun::Outcome run();

  // RunHost
  void chooseSource() override;
  void setCaption(const std::string& text) override { window_.setCaption(text); }
  void setStatus(const std::string& text) override { window_.setStatus(text); }
  void setLoadEnabled(bool enabled) override { window_.setLoadEnabled(enabled); }
  void message(const std::string& text) override { window_.message(text); }
  void beep() override { window_.beep(); }
  void pumpEvents() override { window_.pumpEvents(); }
  void setProgressRange(std::int64_t min, std::int64_t max) override {
    window_.setProgressRange(min, max);
  }
  void showProgress(std::int64_t value) override { window_.showProgress(value); }

 private:
  // RunObserver: with the full rule, only the final message is of interest.
  void runStarted(const RunStart&) override {}
  void pictureFound(const FoundPicture&) override {}
  void incompleteFound(const IncompletePicture&) override {}
  std::string finalMessage(const RunSummary& summary) override;
  void runFinished(const RunSummary&) override {}

  RunHost& window_;
  ChoiceState& state_;
  const JpegPatterns& patterns_;
  bool fullRule_;
  const PickedSource* picked_;
};

}  // namespace mabrel
