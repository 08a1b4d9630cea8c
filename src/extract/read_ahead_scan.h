// ReadAheadScan: runs a scanning rule on a thread of its own, ahead of the
// host that receives its results.
//
// A run spends its time in two passes over the source: the rule reads it to
// find the pictures, and the run reads each picture again to copy it out. On
// one thread they take turns; here the rule goes on reading while the calling
// thread copies the pictures it has already found.
//
// The host notices none of it. The rule's calls (imageFound, progress,
// pumpEvents, incompleteFound, pictureMayBegin, streamImageFound, noteFound)
// are queued as they are made and replayed to the host on the calling
// thread, each in its place, so the host sees the same calls in the same
// order, on the same thread, as when the rule calls it directly; stream
// pictures with their bytes and notes reach it at once, the rest within
// 10 ms. One change: a
// stream picture that lies whole in the source reaches a host that takes
// such pictures (ScanHost::takesPlacedPictures) without its bytes, which it
// reads from the source itself. A
// failure of the rule (a source that cannot be read) is raised on
// the calling thread after every call the rule made before it. When the host
// throws, the rule is stopped at its next call and the exception propagates
// once the rule's thread has ended.
//
// The queue holds at most `lead` calls: past that the rule waits for the host
// to catch up. Its memory is a few dozen bytes a call, plus a copy of each
// stream picture's bytes (but those it reads itself) until the host has had
// it; those copies are held to
// `byteBudget` bytes in all (the rule waits beyond that), or to one picture
// when a single one is larger. What the rule itself holds stays as it is.
#pragma once

#include <cstddef>
#include <functional>

#include "extract/jpeg_scanner.h"

namespace mabrel {

class ReadAheadScan {
 public:
  // Calls queued before the rule waits: for the window's rule, whose chunks
  // make two calls each, about 50 MB of source ahead of the host.
  static constexpr std::size_t kDefaultLead = 512;
  // Bytes of stream pictures queued before the rule waits: two of the
  // longest pictures a stream scan gives.
  static constexpr std::size_t kDefaultByteBudget = std::size_t{32} << 20;

  // The rule to run; it reports to the host it is given.
  using Rule = std::function<void(ScanHost& host)>;

  // Runs `rule`, replaying its calls to `host`; returns when both are done.
  // `lead` must be at least 1.
  static void run(const Rule& rule, ScanHost& host, std::size_t lead = kDefaultLead,
                  std::size_t byteBudget = kDefaultByteBudget);

  // True when a second thread can run at the same time as the first: on a
  // machine with one processor the rule is better called directly.
  static bool worthwhile();
};

}  // namespace mabrel
