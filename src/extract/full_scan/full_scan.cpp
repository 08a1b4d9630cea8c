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

void scanSource(const ScanChoice& choice, const JpegPatterns& patterns, const std::string& path,
                std::int64_t length, ScanHost& scan) {
  ScanHost* target = &scan;
#ifdef MABREL_HAVE_VERIFY
  std::optional<VerifyingHost> verifying;
  if (choice.verify) {
    // The checks' notes go to the run straight, beside the pictures.
    verifying.emplace(
        scan, path, [&scan](std::string_view member, std::int64_t offset, const Verification& v) {
          const bool broken = v.verdict == Verification::Verdict::Broken;
          scan.noteFound({broken ? Note::Kind::Broken : Note::Kind::Unchecked, std::string(member),
                          offset, 1, broken ? std::string() : v.reason});
        });
    target = &*verifying;
  }
#endif
#ifdef MABREL_HAVE_ARCHIVES
  if (choice.archives) {
    ArchiveLimits limits;
    limits.maxUnpacked = choice.unpackLimit;
    const ArchiveRuleReport report = ArchiveRule(limits).scan(
        path, length, *target, [&scan](std::string_view member, std::int64_t start) {
          scan.noteFound({Note::Kind::Incomplete, std::string(member), start});
        });
    const ArchiveReport& r = report.archives;
    for (const std::string& member : r.encrypted) scan.noteFound({Note::Kind::Encrypted, member});
    for (const auto& p : r.unreadable) scan.noteFound({Note::Kind::Unreadable, p.member, -1, 1, p.reason});
    for (const auto& p : r.stopped) scan.noteFound({Note::Kind::Stopped, p.member, -1, 1, p.reason});
    if (r.limitReached) scan.noteFound({Note::Kind::UnpackLimit, "", -1, r.unpacked});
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

ScanRule scanRuleFor(const ScanChoice& choice, const JpegPatterns& patterns) {
  const bool walks = choice.anyJpeg || (kHaveArchives && choice.archives);
  if (!walks && !(kHaveVerify && choice.verify)) return {};
  return [choice, &patterns](const std::string& path, std::int64_t length, ScanHost& scan) {
    scanSource(choice, patterns, path, length, scan);
  };
}

}  // namespace mabrel
