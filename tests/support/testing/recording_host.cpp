/*
 * Turns scan events into lines of text and shows where two such transcripts part. The callbacks
 * build their lines with the same functions that tests use for expected ones, so both sides share
 * one wording.
 */
#include "testing/recording_host.h"

#include <algorithm>
#include <sstream>

namespace mabrel {

std::string imageLine(std::int64_t number, std::int64_t start, std::int64_t length) {
  return "image " + std::to_string(number) + " start=" + std::to_string(start) +
         " length=" + std::to_string(length);
}

std::string progressLine(std::int64_t value) { return "progress " + std::to_string(value); }

void RecordingHost::imageFound(std::int64_t number, std::int64_t start, std::int64_t length) {
  lines_.push_back(imageLine(number, start, length));
}

void RecordingHost::progress(std::int64_t value) { lines_.push_back(progressLine(value)); }

void RecordingHost::pumpEvents() { lines_.push_back(kPumpLine); }

std::string transcriptDifference(const Transcript& expected, const Transcript& actual) {
  if (expected == actual) return {};
  const std::size_t common = std::min(expected.size(), actual.size());
  // When one transcript is a prefix of the other, this stops at the shorter one's length.
  std::size_t first = 0;
  while (first < common && expected[first] == actual[first]) ++first;

  constexpr std::size_t kBefore = 4;
  constexpr std::size_t kAfter = 4;
  const std::size_t from = first > kBefore ? first - kBefore : 0;
  std::ostringstream out;
  out << "transcripts part at line " << first + 1 << " (expected " << expected.size()
      << " lines, actual " << actual.size() << ")\n";
  const auto side = [&](const char* title, const Transcript& lines) {
    out << "  " << title << ":\n";
    for (std::size_t i = from; i < std::min(lines.size(), first + kAfter + 1); ++i) {
      out << (i == first ? "  > " : "    ") << i + 1 << ": " << lines[i] << '\n';
    }
    // With 3 expected lines that all match the first 3 of 5 actual ones, the expected side ends in
    // "> 4: (end)".
    if (first >= lines.size()) out << "  > " << first + 1 << ": (end)\n";
  };
  side("expected", expected);
  side("actual", actual);
  return out.str();
}

}  // namespace mabrel
