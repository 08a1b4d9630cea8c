/*
 * Chooses how a source is searched for pictures and runs that search against a ScanHost.
 * scanSource puts the checking host, if wanted, in front of the caller's host, then sends one of
 * three searches to whichever stands first: the archive walk, the any-JPEG scan or the pattern
 * scan. scanRuleFor packs the same call into a rule for a run.
 */
#include "extract/full_scan/full_scan.h"

#include <optional>
#include <string_view>

#include "extract/any_jpeg_scanner.h"

#include "extract/layers/layer_set.h"
#ifdef MABREL_HAVE_VERIFY
#include "extract/verify/verifying_host.h"
#endif

namespace mabrel {

ScanChoice fullScanChoice() {
  ScanChoice choice;
  choice.anyJpeg = true;
  choice.archives = kHaveArchives;
  choice.verify = kHaveVerify;
  return choice;
}

void scanSource(const ScanChoice& choice, const JpegPatterns& patterns, const std::string& path,
                std::int64_t length, ScanHost& scan) {
  ScanHost* target = &scan;
#ifdef MABREL_HAVE_VERIFY
  // Declared outside the if because target points into it until the scan has ended.
  std::optional<VerifyingHost> verifying;
  if (choice.verify) {
    // The checks' notes go to the run as each picture is handed on.
    verifying.emplace(
        scan, path,
        [&scan](std::string_view member, std::int64_t offset, const Verification& v) {
          // Every verdict passed here other than Broken is noted as Unchecked, and only then is
          // the reason kept.
          const bool broken = v.verdict == Verification::Verdict::Broken;
          scan.noteFound({broken ? Note::Kind::Broken : Note::Kind::Unchecked, std::string(member),
                          offset, 1, broken ? std::string() : v.reason});
        },
        choice.verifyThreads,
        choice.verifyInFlight ? choice.verifyInFlight : VerifyingHost::kDefaultMaxInFlight);
    target = &*verifying;
  }
#endif
#ifdef MABREL_HAVE_ARCHIVES
  if (choice.archives) {
    // The walk's notes go to the run in their place among the pictures, as
    // the checks' do (through the VerifyingHost with verify).
    LayerSet layers = buildLayerSet();
    WalkLimits limits;
    limits.maxUnpacked = choice.unpackLimit;
    LayerWalk(layers, limits).run(path, length, *target, [target](const Note& note) {
      target->noteFound(note);
    });
  } else
#endif
      if (choice.anyJpeg) {
    AnyJpegScanner().scan(path, length, *target);
  } else {
    JpegScanner(patterns).scan(path, length, *target);
  }
#ifdef MABREL_HAVE_VERIFY
  // Comes after the search has reported its last picture; an exception from the search skips it.
  if (verifying) verifying->finish();
#endif
}

// An empty rule makes the run use its own JpegScanner, so one is built only when something more is
// asked for and available. The choice is copied, but patterns is held by reference and must
// outlive the rule.
ScanRule scanRuleFor(const ScanChoice& choice, const JpegPatterns& patterns) {
  const bool walks = choice.anyJpeg || (kHaveArchives && choice.archives);
  if (!walks && !(kHaveVerify && choice.verify)) return {};
  return [choice, &patterns](const std::string& path, std::int64_t length, ScanHost& scan) {
    scanSource(choice, patterns, path, length, scan);
  };
}

}  // namespace mabrel
