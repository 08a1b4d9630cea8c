// The calls a scan makes to its host, recorded, and the order the any-JPEG
// rule promises for them, checked: by its tests after every scan and by its
// fuzzer after every input.
//
// The promises: pictures and incomplete pictures arrive in file order, numbered
// from 1, inside the source, never overlapping; each picture is followed by
// progress (at least its end) and pumpEvents, each progress by pumpEvents, and
// pumpEvents comes only after progress; progress never goes back nor past the
// source's length, and the scan ends with progress (length) and pumpEvents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/jpeg_scanner.h"

namespace mabrel::testing {

struct ScanEvent {
  enum Kind { Picture, Progress, Pump, Incomplete };
  Kind kind;
  std::int64_t number = 0;  // Picture: its number
  std::int64_t at = 0;      // Picture, Incomplete: the start; Progress: the value
  std::int64_t length = 0;  // Picture: its length
};

// A picture's place in the source.
struct FoundRange {
  std::int64_t start;
  std::int64_t length;
  bool operator==(const FoundRange&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FoundRange& f) {
  return out << "{" << f.start << ", " << f.length << "}";
}

inline std::string describe(const ScanEvent& e) {
  switch (e.kind) {
    case ScanEvent::Picture:
      return "picture " + std::to_string(e.number) + " at " + std::to_string(e.at) + " length " +
             std::to_string(e.length);
    case ScanEvent::Progress:
      return "progress " + std::to_string(e.at);
    case ScanEvent::Pump:
      return "pumpEvents";
    case ScanEvent::Incomplete:
      return "incomplete at " + std::to_string(e.at);
  }
  return "?";
}

// Empty when `events`, the calls of one scan over a source of `length` bytes,
// keep every promise above; else the first one broken and the call that broke
// it. With a `blockSize`, there must also be a progress call for every block.
inline std::string scanOrderFault(const std::vector<ScanEvent>& events, std::int64_t length,
                                  std::size_t blockSize = 0) {
  enum Due { Nothing, DueProgress, DuePump };
  Due due = Nothing;
  std::int64_t number = 0;
  std::int64_t lastProgress = 0;
  std::int64_t lastStart = -1;
  std::int64_t lastEnd = 0;
  std::int64_t progressCalls = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ScanEvent& e = events[i];
    const auto fault = [&](const std::string& what) {
      return what + " at call " + std::to_string(i) + " (" + describe(e) + ")";
    };
    switch (e.kind) {
      case ScanEvent::Picture:
        if (due != Nothing) return fault("a picture where progress or pumpEvents was due");
        if (e.number != ++number) return fault("picture number not " + std::to_string(number));
        if (e.at <= lastStart) return fault("picture out of file order");
        if (e.at < lastEnd) return fault("pictures overlap");
        if (e.length < 4 || e.at + e.length > length) return fault("picture outside the source");
        lastStart = e.at;
        lastEnd = e.at + e.length;
        due = DueProgress;
        break;
      case ScanEvent::Incomplete:
        if (due != Nothing)
          return fault("an incomplete picture where progress or pumpEvents was due");
        if (e.at <= lastStart || e.at < lastEnd)
          return fault("incomplete picture out of file order");
        lastStart = e.at;
        break;
      case ScanEvent::Progress:
        if (due == DuePump) return fault("progress where pumpEvents was due");
        if (e.at < lastProgress) return fault("progress went back");
        if (e.at > length) return fault("progress past the source's length");
        if (due == DueProgress && e.at < lastEnd) return fault("progress behind the picture");
        lastProgress = e.at;
        ++progressCalls;
        due = DuePump;
        break;
      case ScanEvent::Pump:
        if (due != DuePump) return fault("pumpEvents without progress");
        due = Nothing;
        break;
    }
  }
  if (events.size() < 2 || due != Nothing || lastProgress != length) {
    return "the scan did not end with progress (" + std::to_string(length) +
           ") and pumpEvents; last progress " + std::to_string(lastProgress);
  }
  if (blockSize > 0) {
    const auto block = static_cast<std::int64_t>(blockSize);
    const std::int64_t blocks = (length + block - 1) / block;
    if (progressCalls < blocks) {
      return std::to_string(progressCalls) + " progress calls for " + std::to_string(blocks) +
             " blocks";
    }
  }
  return "";
}

// A ScanHost that records every call as a ScanEvent.
class ScanRecorder : public ScanHost {
 public:
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    events.push_back({ScanEvent::Picture, number, start, length});
  }
  void progress(std::int64_t value) override { events.push_back({ScanEvent::Progress, 0, value}); }
  void pumpEvents() override { events.push_back({ScanEvent::Pump}); }
  // The start of an incomplete picture, as the any-JPEG rule reports it.
  void incompleteFound(std::int64_t start) override {
    events.push_back({ScanEvent::Incomplete, 0, start});
  }

  std::vector<FoundRange> pictures() const {
    std::vector<FoundRange> out;
    for (const ScanEvent& e : events) {
      if (e.kind == ScanEvent::Picture) out.push_back({e.at, e.length});
    }
    return out;
  }
  std::vector<std::int64_t> incompletes() const {
    std::vector<std::int64_t> out;
    for (const ScanEvent& e : events) {
      if (e.kind == ScanEvent::Incomplete) out.push_back(e.at);
    }
    return out;
  }

  // Empty when the scan's summary counts the calls recorded; else both counts.
  std::string summaryFault(const AnyJpegSummary& summary) const {
    const auto found = static_cast<std::int64_t>(pictures().size());
    const auto cut = static_cast<std::int64_t>(incompletes().size());
    if (summary.pictures == found && summary.incomplete == cut) return "";
    return "the summary counts " + std::to_string(summary.pictures) + " pictures and " +
           std::to_string(summary.incomplete) + " incomplete ones, the calls " +
           std::to_string(found) + " and " + std::to_string(cut);
  }

  std::vector<ScanEvent> events;
};

}  // namespace mabrel::testing
