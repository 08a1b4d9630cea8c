// ConsoleHost: the extraction run's host and observer on a console.
//
// As the run's host it stands where the window stands: chooseSource hands the
// run the source the driver set, and the progress goes to a one-line bar on
// standard error (when that is a terminal). The texts the run makes for the
// window (status line, messages) and caption, button and beep have no console
// meaning and are ignored. Everything it prints comes from the run's data, as
// its observer: the listing in list mode, the summary of a finished run on
// standard output, every failure on standard error. The run's notes
// (incomplete pictures, what the full rule left out) follow the summary, one
// line each, every name and reason in them escaped (on standard error when
// listing, after the source's name).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "extract/extraction_run.h"
#include "extract/run_host.h"
#include "settings/choice_state.h"

namespace mabrel {

struct ConsoleSettings {
  bool listOnly = false;
  bool quiet = false;
  // Draw the progress bar (standard error is a terminal, not quiet, not listing).
  bool progressBar = false;
  // The listing's fifth column, the member a picture came from (--archives).
  bool memberColumn = false;
};

class ConsoleHost : public RunHost, public RunObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The bar is redrawn at most this often, however often the run reports.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // `state`, `out` and `err` are not owned and must outlive the host.
  ConsoleHost(ChoiceState& state, std::ostream& out, std::ostream& err, ConsoleSettings settings,
              Clock clock = std::chrono::steady_clock::now);

  // The source the next chooseSource hands over: its folder, ending in a
  // separator, and its file name. `renamed`, when not empty, is the NAME its
  // pictures get in place of the one its file gives (NameClaims), which the
  // summary tells.
  void setSource(std::string folder, std::string name, std::string renamed = {});

  // Ends the progress line, drawing its last state, if a bar is showing.
  void finishProgress();

  // True once any failure has been reported.
  bool anyFailure() const { return anyFailure_; }
  // Reports a failure found outside a run, in the same form.
  void reportFailure(const std::string& line);

  // RunHost
  void chooseSource() override;
  void setCaption(const std::string&) override {}
  void setStatus(const std::string&) override {}
  void setLoadEnabled(bool) override {}
  void message(const std::string&) override {}
  void beep() override {}
  void pumpEvents() override { maybeDraw(); }
  void setProgressRange(std::int64_t min, std::int64_t max) override;
  void showProgress(std::int64_t value) override;

  // RunObserver
  void runStarted(const RunStart& start) override;
  void pictureFound(const FoundPicture& picture) override;
  void incompleteFound(const IncompletePicture&) override {}
  void runFinished(const RunSummary& summary) override;

 private:
  void maybeDraw();
  void draw();

  ChoiceState& state_;
  std::ostream& out_;
  std::ostream& err_;
  ConsoleSettings settings_;
  Clock clock_;
  std::string folder_;
  std::string name_;
  std::string renamed_;
  bool anyFailure_ = false;

  // The current run's state.
  std::string source_;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t value_ = 0;
  std::int64_t pictures_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
  bool barShowing_ = false;
  bool barDirty_ = false;
};

}  // namespace mabrel
