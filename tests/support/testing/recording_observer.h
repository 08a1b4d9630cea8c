// RecordingObserver: a RunObserver that writes what it hears as one line per
// call, so a test compares the run's results with a list of texts:
//
//   001 1 300 1043 /tmp/.../photos_001.jpg (on disk)
//   failed /tmp/.../gone.lzh を読めません。ファイルまたはフォルダが見つかりません。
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
  void pictureFound(const FoundPicture& p) override {
    lines.push_back(p.numberText + " " + std::to_string(p.number) + " " + std::to_string(p.offset) +
                    " " + std::to_string(p.length) + " " + p.path +
                    (std::filesystem::exists(toPath(p.path)) ? " (on disk)" : ""));
  }
  void runFailed(const RunFailure& failure) override { lines.push_back("failed " + failure.line); }

  std::vector<std::string> lines;
};

}  // namespace mabrel::testing
