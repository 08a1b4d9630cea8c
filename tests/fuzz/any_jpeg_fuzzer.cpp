// Fuzz target for AnyJpegScanner, the segment-walking rule: the input's bytes
// are the source, written to a scratch file and scanned twice, in one block
// and in tiny ones (1 to 97 bytes, a start memory of 1 to 3, both chosen by
// the input's first bytes). It aborts when
//   - the host's calls break their promised order (testing/scan_order.h):
//     each picture followed by progress and pumpEvents, each progress by
//     pumpEvents, progress rising, never past the length, ending at it;
//     pictures and incomplete ones in file order, inside the source, not
//     overlapping; the summary counting the calls;
//   - pictures are not FF D8 FF ... FF D9;
//   - a picture's own bytes, scanned alone, are not found as exactly that one
//     picture (the walk reads nothing outside the picture);
//   - the two block sizes give different pictures or incomplete starts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "scratch_file.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"

namespace mabrel::fuzz {
namespace {

constexpr std::size_t kOneBlock = 64 * 1024;

[[noreturn]] void fail(const char* what, std::int64_t a = 0, std::int64_t b = 0) {
  std::fprintf(stderr, "AnyJpegScanner: %s (%lld, %lld)\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

using testing::FoundRange;
using testing::ScanRecorder;

ScanRecorder scanWith(const AnyJpegScanner& scanner, const std::string& path, std::int64_t length) {
  ScanRecorder host;
  const AnyJpegSummary summary = scanner.scan(path, length, host);
  for (const std::string& fault :
       {testing::scanOrderFault(host.events, length), host.summaryFault(summary)}) {
    if (!fault.empty()) fail(fault.c_str());
  }
  return host;
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  static const fixtures::TempDir folder;
  static const std::string path = (folder / "source.bin").string();
  static const std::string alone = (folder / "picture.bin").string();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto length = static_cast<std::int64_t>(size);
  const std::size_t tinyBlock = size > 0 ? 1 + data[0] % 97 : 1;
  const std::size_t tinyMemory = size > 1 ? 1 + data[1] % 3 : 1;
  writeScratch(path, bytes);

  // Inputs stay far below the block size (libFuzzer's -max_len), so one
  // block holds the whole source; the default 1 MiB blocks would cost their
  // allocation in every run.
  const AnyJpegScanner oneBlock(kOneBlock);
  const ScanRecorder whole = scanWith(oneBlock, path, length);
  const ScanRecorder tiny = scanWith(AnyJpegScanner(tinyBlock, tinyMemory), path, length);
  if (tiny.pictures() != whole.pictures()) fail("pictures depend on the block size", tinyBlock);
  if (tiny.incompletes() != whole.incompletes()) fail("incomplete starts depend on the block size");

  for (const FoundRange& p : whole.pictures()) {
    const std::string picture =
        bytes.substr(static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length));
    if (picture.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
        picture.compare(picture.size() - 2, 2, "\xFF\xD9") != 0) {
      fail("picture is not FF D8 FF ... FF D9", p.start, p.length);
    }
    writeScratch(alone, picture);
    if (scanWith(oneBlock, alone, p.length).pictures() != std::vector<FoundRange>{{0, p.length}}) {
      fail("picture not found whole on its own", p.start, p.length);
    }
  }
  return 0;
}
