// RecordingRunHost: a RunHost that writes every call as one line of text, so a
// test reads the run as a transcript. chooseSource fills the ChoiceState from
// the pick it was given (or leaves jpName empty, as a cancelled chooser does),
// and an optional hook sees every line as it is recorded, to disturb the run
// at an exact point (a source that vanishes after the first picture's status).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extract/run_host.h"
#include "settings/choice_state.h"

namespace mabrel::testing {

class RecordingRunHost : public RunHost {
 public:
  explicit RecordingRunHost(ChoiceState& state) : state_(state) {}

  // What the chooser picks: the source's folder (with separator) and name.
  void pick(std::string folder, std::string name) {
    folder_ = std::move(folder);
    name_ = std::move(name);
  }
  void onCall(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

  void chooseSource() override {
    record("chooseSource");
    if (!name_.empty()) {
      state_.jpPath = folder_;
      state_.jpName = name_;
    } else {
      state_.jpName.clear();
    }
  }
  void setCaption(const std::string& text) override { record("setCaption \"" + text + "\""); }
  void setStatus(const std::string& text) override { record("setStatus \"" + text + "\""); }
  void setLoadEnabled(bool enabled) override {
    record(std::string("setLoadEnabled ") + (enabled ? "true" : "false"));
  }
  void message(const std::string& text) override { record("message \"" + text + "\""); }
  void beep() override { record("beep"); }
  void pumpEvents() override { record("pumpEvents"); }
  void setProgressRange(std::int64_t min, std::int64_t max) override {
    record("setProgressRange " + std::to_string(min) + " " + std::to_string(max));
  }
  void showProgress(std::int64_t value) override {
    record("showProgress " + std::to_string(value));
  }

  const std::vector<std::string>& lines() const { return lines_; }

  // The transcript without the scan's progress and event pumping, which the
  // scanner's own tests cover; the first and last showProgress of the run
  // (0 and L) are kept.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      if (line == "pumpEvents") continue;
      if (line.rfind("showProgress ", 0) == 0) {
        const bool first = i > 0 && lines_[i - 1].rfind("setProgressRange ", 0) == 0;
        const bool last = i + 1 < lines_.size() && lines_[i + 1] == "beep";
        if (!first && !last) continue;
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  void record(std::string line) {
    lines_.push_back(line);
    if (hook_) hook_(lines_.back());
  }

  ChoiceState& state_;
  std::string folder_;
  std::string name_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> lines_;
};

}  // namespace mabrel::testing
