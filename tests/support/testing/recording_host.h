// RecordingHost: a ScanHost that writes down every call as one line of text,
// so that two scans can be compared call for call and a failing comparison
// reads like a transcript:
//
//   image 1 start=199994 length=2043
//   progress 202037
//   pump
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extract/jpeg_scanner.h"

namespace mabrel {

using Transcript = std::vector<std::string>;

class RecordingHost : public ScanHost {
 public:
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override;
  void progress(std::int64_t value) override;
  void pumpEvents() override;

  const Transcript& lines() const { return lines_; }

 private:
  Transcript lines_;
};

// The lines that RecordingHost writes, for spelling out expected transcripts.
std::string imageLine(std::int64_t number, std::int64_t start, std::int64_t length);
std::string progressLine(std::int64_t value);
inline const std::string kPumpLine = "pump";

// Runs `scanner` (JpegScanner or ReferenceScanner) over the first `length`
// bytes of `path` and returns what it reported.
template <class Scanner>
Transcript recordScan(Scanner& scanner, const std::string& path, std::int64_t length) {
  RecordingHost host;
  scanner.scan(path, length, host);
  return host.lines();
}

// Empty when both are equal; else where they first part, with a few lines of
// context from each side and both lengths.
std::string transcriptDifference(const Transcript& expected, const Transcript& actual);

}  // namespace mabrel
