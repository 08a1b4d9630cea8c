#include "extract/full_scan/full_scan.h"

#include <optional>
#include <string_view>

#include "extract/any_jpeg_scanner.h"

#ifdef MABREL_HAVE_ARCHIVES
#include "extract/archive/archive_rule.h"
#endif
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

void scanSource(const ScanChoice& choice, const JpegPatterns& patterns,
                [[maybe_unused]] CheckNotes& notes, const std::string& path, std::int64_t length,
                ScanHost& scan) {
  ScanHost* target = &scan;
#ifdef MABREL_HAVE_VERIFY
  std::optional<VerifyingHost> verifying;
  if (choice.verify) {
    verifying.emplace(
        scan, path, [&notes](std::string_view member, std::int64_t offset, const Verification& v) {
          if (v.verdict == Verification::Verdict::Broken) {
            notes.broken(member, offset);
          } else {
            notes.unchecked(member, offset, v.reason);
          }
        });
    target = &*verifying;
  }
#endif
#ifdef MABREL_HAVE_ARCHIVES
  if (choice.archives) {
    ArchiveLimits limits;
    limits.maxUnpacked = choice.unpackLimit;
    const ArchiveRuleReport report = ArchiveRule(limits).scan(
        path, length, *target, [&notes](std::string_view member, std::int64_t start) {
          notes.memberIncomplete(member, start);
        });
    notes.archives(report.archives);
  } else
#endif
      if (choice.anyJpeg) {
    AnyJpegScanner().scan(path, length, *target);
  } else {
    JpegScanner(patterns).scan(path, length, *target);
  }
#ifdef MABREL_HAVE_VERIFY
  if (verifying) verifying->finish();
#endif
}

ScanRule scanRuleFor(const ScanChoice& choice, const JpegPatterns& patterns, CheckNotes& notes) {
  const bool walks = choice.anyJpeg || (kHaveArchives && choice.archives);
  if (!walks && !(kHaveVerify && choice.verify)) return {};
  return [choice, &patterns, &notes](const std::string& path, std::int64_t length, ScanHost& scan) {
    scanSource(choice, patterns, notes, path, length, scan);
  };
}

}  // namespace mabrel
