// FullScan: the scanning rules beside the window's three patterns, composed
// into the one rule a run uses. mabrel-extract builds it from its options
// (--any-jpeg, --archives, --unpack-limit, --verify), the window from its
// menu item "すべての種類の JPEG を探す", which asks for everything the build
// has (fullScanChoice).
//
// - The segment walk (AnyJpegScanner) in place of JpegScanner's patterns.
// - With archives, LayerWalk with the build's layers (buildLayerSet): the
//   segment walk over the source's own bytes and over every stream inside
//   (the members of the archives and compressed streams in it, nested),
//   numbered on after the source's own pictures; a member stored byte for
//   byte is found once, in the source's own bytes.
// - With verify, a VerifyingHost between the rule and the run: each picture
//   is decoded before the run writes it, the broken ones are held back and
//   the rest renumbered without gaps, in source order.
//
// What the rule and the checks have to tell besides the run's pictures goes
// to the run as Note records (ScanHost::noteFound), which its summary
// carries; incomplete pictures in the source's own bytes go to the run
// (ScanHost::incompleteFound) as with the walk alone.
//
// Archives and verify exist where the build has libarchive and TurboJPEG
// (MABREL_HAVE_ARCHIVES, MABREL_HAVE_VERIFY; kHaveArchives, kHaveVerify);
// elsewhere asking for them changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/extraction_run.h"
#include "extract/jpeg_scanner.h"

namespace mabrel {

#ifdef MABREL_HAVE_ARCHIVES
inline constexpr bool kHaveArchives = true;
#else
inline constexpr bool kHaveArchives = false;
#endif
#ifdef MABREL_HAVE_VERIFY
inline constexpr bool kHaveVerify = true;
#else
inline constexpr bool kHaveVerify = false;
#endif

struct ScanChoice {
  // Walk the pictures' segments instead of looking for the three patterns.
  bool anyJpeg = false;
  // Also look inside the archives and compressed streams (with the walk,
  // whatever anyJpeg says).
  bool archives = false;
  // Bytes decompressed per source at most; below 0, ArchiveLimits' default.
  std::int64_t unpackLimit = -1;
  // Decode every picture before the run writes it.
  bool verify = false;
  // The decoding threads (0: one per core) and the bytes the pictures
  // waiting for them may hold (0: VerifyingHost's default).
  unsigned verifyThreads = 0;
  std::size_t verifyInFlight = 0;
};

// Everything this build can do: the walk, with archives and verify where
// they are built.
ScanChoice fullScanChoice();

// Runs the rule `choice` asks for over the first `length` bytes of the file
// at `path`, reporting to `scan` as JpegScanner::scan does (with `patterns`
// when it asks for neither the walk nor verify), its notes to
// scan.noteFound. Throws std::system_error when the source cannot be read.
void scanSource(const ScanChoice& choice, const JpegPatterns& patterns, const std::string& path,
                std::int64_t length, ScanHost& scan);

// The run's scanning rule for `choice`: empty (the run's own, JpegScanner
// with its patterns) when it asks for neither the walk nor verify, else
// scanSource. `patterns` is not owned and must outlive the rule.
ScanRule scanRuleFor(const ScanChoice& choice, const JpegPatterns& patterns);

}  // namespace mabrel
