// Fuzz target for AnyJpegScanner, the segment-walking rule: the input's bytes
// are the source, written to a scratch file and scanned twice, in one block
// and in tiny ones (1 to 97 bytes, a start memory of 1 to 3, both chosen by
// the input's first bytes). It aborts when
//   - the host's calls break their promised order: each picture followed by
//     progress and pumpEvents, each progress by pumpEvents, progress rising,
//     never past the length, ending at it;
//   - pictures are out of file order, overlap, or are not FF D8 FF ... FF D9
//     inside the source;
//   - a picture's own bytes, scanned alone, are not found as exactly that one
//     picture (the walk reads nothing outside the picture);
//   - the two block sizes give different pictures or incomplete starts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "support/jpeg_fixtures.h"
#include "support/temp_dir.h"

namespace mabrel::fuzz {
namespace {

constexpr std::size_t kOneBlock = 64 * 1024;

[[noreturn]] void fail(const char* what, std::int64_t a = 0, std::int64_t b = 0) {
  std::fprintf(stderr, "AnyJpegScanner: %s (%lld, %lld)\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

struct Picture {
  std::int64_t start;
  std::int64_t length;
  bool operator==(const Picture&) const = default;
};

// Checks the order of the host's calls as they come.
class CheckingHost : public ScanHost {
 public:
  explicit CheckingHost(std::int64_t length) : length_(length) {}

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    if (expect_ != Nothing) fail("imageFound where progress or pumpEvents was due");
    if (number != static_cast<std::int64_t>(pictures.size()) + 1) fail("picture number", number);
    if (start < lastEnd_ || start <= lastIncomplete_) fail("picture out of order", start);
    if (length < 4 || start + length > length_) fail("picture outside the source", start, length);
    pictures.push_back({start, length});
    lastEnd_ = start + length;
    expect_ = Progress;
  }
  void progress(std::int64_t value) override {
    if (expect_ == Pump) fail("progress where pumpEvents was due");
    if (value < last_ || value > length_) fail("progress value", value, last_);
    if (expect_ == Progress && value < lastEnd_) fail("progress behind the picture", value);
    last_ = value;
    expect_ = Pump;
  }
  void pumpEvents() override {
    if (expect_ != Pump) fail("pumpEvents without progress");
    expect_ = Nothing;
  }
  void incomplete(std::int64_t start) {
    if (expect_ != Nothing) fail("incomplete picture where progress or pumpEvents was due");
    if (start < 0 || start <= lastIncomplete_ || start < lastEnd_) fail("incomplete order", start);
    lastIncomplete_ = start;
    incompletes.push_back(start);
  }
  void finish() const {
    if (expect_ != Nothing || last_ != length_) fail("scan did not end with progress (L)", last_);
  }

  std::vector<Picture> pictures;
  std::vector<std::int64_t> incompletes;

 private:
  enum Expect { Nothing, Progress, Pump };
  std::int64_t length_;
  std::int64_t last_ = 0;
  std::int64_t lastEnd_ = 0;
  std::int64_t lastIncomplete_ = -1;
  Expect expect_ = Nothing;
};

CheckingHost scanWith(const AnyJpegScanner& scanner, const std::string& path, std::int64_t length) {
  CheckingHost host(length);
  const AnyJpegSummary summary =
      scanner.scan(path, length, host, [&](std::int64_t start) { host.incomplete(start); });
  host.finish();
  if (summary.pictures != static_cast<std::int64_t>(host.pictures.size()) ||
      summary.incomplete != static_cast<std::int64_t>(host.incompletes.size())) {
    fail("summary counts differ from the calls", summary.pictures, summary.incomplete);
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
  fixtures::writeFile(path, bytes);

  // Inputs stay far below the block size (libFuzzer's -max_len), so one
  // block holds the whole source; the default 1 MiB blocks would cost their
  // allocation in every run.
  const AnyJpegScanner oneBlock(kOneBlock);
  const CheckingHost whole = scanWith(oneBlock, path, length);
  const CheckingHost tiny = scanWith(AnyJpegScanner(tinyBlock, tinyMemory), path, length);
  if (tiny.pictures != whole.pictures) fail("pictures depend on the block size", tinyBlock);
  if (tiny.incompletes != whole.incompletes) fail("incomplete starts depend on the block size");

  for (const Picture& p : whole.pictures) {
    const std::string picture =
        bytes.substr(static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length));
    if (picture.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
        picture.compare(picture.size() - 2, 2, "\xFF\xD9") != 0) {
      fail("picture is not FF D8 FF ... FF D9", p.start, p.length);
    }
    fixtures::writeFile(alone, picture);
    const CheckingHost again = scanWith(oneBlock, alone, p.length);
    if (again.pictures != std::vector<Picture>{{0, p.length}}) {
      fail("picture not found whole on its own", p.start, p.length);
    }
  }
  return 0;
}
