// Differential fuzz target: JpegScanner against the literal ReferenceScanner.
//
// Each input is decoded into a source file and a length (scanner_input.h), the
// file is written to a scratch file of this process, and both scanners scan
// it. Their transcripts (every imageFound, progress and pumpEvents, in order)
// must be identical; on the first difference the target prints where they part
// and aborts, so libFuzzer keeps the input as a crash artifact.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "extract/jpeg_scanner.h"
#include "fuzz/scanner_input.h"
#include "scratch_file.h"
#include "testing/recording_host.h"
#include "testing/reference_scanner.h"
#include "testing/temp_dir.h"

namespace mabrel::fuzz {
namespace {

// The transcript of one scan; a failure becomes its last line, so that both
// scanners must also fail alike (neither should fail at all on a readable
// file).
template <class Scanner>
Transcript transcriptOf(const std::string& path, std::int64_t length) {
  Scanner scanner(buildPatterns());
  RecordingHost host;
  Transcript lines;
  try {
    scanner.scan(path, length, host);
    lines = host.lines();
  } catch (const std::system_error& error) {
    lines = host.lines();
    lines.push_back("failed: system error " + std::to_string(error.code().value()));
  } catch (const std::exception& error) {
    lines = host.lines();
    lines.push_back(std::string("failed: ") + error.what());
  }
  return lines;
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  // One scratch file per process, so parallel fuzzing jobs keep apart. The
  // scripts point TMPDIR at a RAM-backed folder where there is one.
  static const fixtures::TempDir folder;
  static const std::string path = (folder / "source.bin").string();

  const fuzz::ScannerCase input = fuzz::decodeScannerInput(data, size);
  fuzz::writeScratch(path, input.bytes);
  const Transcript expected = fuzz::transcriptOf<ReferenceScanner>(path, input.length);
  const Transcript actual = fuzz::transcriptOf<JpegScanner>(path, input.length);
  if (expected != actual) {
    std::fprintf(stderr,
                 "JpegScanner differs from the reference scan: file of %zu bytes, length %lld\n"
                 "(expected: reference, actual: JpegScanner)\n%s",
                 input.bytes.size(), static_cast<long long>(input.length),
                 transcriptDifference(expected, actual).c_str());
    std::abort();
  }
  return 0;
}
