// RecordingObserver: a RunObserver that writes what it hears as one line per
// call, so a test compares the run's results with a list of texts:
//
//   started /tmp/.../photos.lzh -> /tmp/.../out/
//   001 1 300 1043 /tmp/.../photos_001.jpg (on disk)
//   incomplete 5000
//   finished Failed 1 "/tmp/.../out/" failed /tmp/.../gone.lzh を読めません。...
//
// A picture's line is its number text, number, offset, length and path, and
// "(on disk)" when its file exists as the observer is told.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "extract/extraction_run.h"
#include "platform/path_text.h"

namespace mabrel::testing {

class RecordingObserver : public RunObserver {
 public:
  void runStarted(const RunStart& s) override {
    lines.push_back("started " + s.source + " -> " + s.destination);
  }
  void pictureFound(const FoundPicture& p) override {
    lines.push_back(p.numberText + " " + std::to_string(p.number) + " " + std::to_string(p.offset) +
                    " " + std::to_string(p.length) + " " + p.path +
                    (std::filesystem::exists(toPath(p.path)) ? " (on disk)" : ""));
  }
  void incompleteFound(const IncompletePicture& p) override {
    lines.push_back("incomplete " + std::to_string(p.offset));
  }
  void runFinished(const RunSummary& s) override {
    static const char* const kOutcomes[] = {"NotRun",   "Cancelled", "Refused",
                                            "Finished", "Failed",    "DiskFull"};
    lines.push_back(std::string("finished ") + kOutcomes[static_cast<int>(s.outcome)] + " " +
                    std::to_string(s.pictures) + " \"" + s.destination + "\"" +
                    (s.failure ? " failed " + s.failure->line : ""));
  }

  std::vector<std::string> lines;
};

}  // namespace mabrel::testing
