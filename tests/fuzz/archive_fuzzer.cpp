// Fuzz target for the archive path: the input's bytes are the source, read by
// ArchiveReader (every libarchive format and filter, nested) with a small
// unpack limit, and walked by LayerWalk with the archive layer. It aborts when
//   - a member scanned as a forward-only stream (in reads of 1 to 61 bytes,
//     tiny blocks, and a history as long as the member) gives other pictures
//     or incomplete starts than the same bytes scanned as a file;
//   - a stream picture's bytes are not the member's bytes at its offset;
//   - ArchiveRule's pictures are not numbered 1, 2, ... in order, or a
//     member picture is not FF D8 FF ... FF D9;
//   - more bytes are decompressed than the limit allows.
// Sanitizers and libFuzzer catch the rest (crashes, leaks, hangs).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "extract/archive/archive_layer.h"
#include "extract/archive/archive_reader.h"
#include "extract/layers/layer_walk.h"
#include "scratch_file.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"

namespace mabrel::fuzz {
namespace {

constexpr std::int64_t kUnpackLimit = 1 << 20;
constexpr std::size_t kMemberKept = 64 * 1024;

[[noreturn]] void fail(const char* what, std::int64_t a = 0, std::int64_t b = 0) {
  std::fprintf(stderr, "archive path: %s (%lld, %lld)\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

using testing::FoundRange;
using testing::ScanRecorder;

class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(const std::string& bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::size_t read(char* dst, std::size_t n) override {
    const std::size_t take = std::min({n, chunk_, bytes_.size() - at_});
    std::memcpy(dst, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  const std::string& bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Reads each member whole (up to kMemberKept bytes) and compares its stream
// scan with its file scan.
class ComparingVisitor final : public MemberVisitor {
 public:
  ComparingVisitor(std::string scratch, std::size_t chunk, std::size_t block)
      : scratch_(std::move(scratch)), chunk_(chunk), block_(block) {}

  void member(const std::string&, ByteStream& bytes) override {
    std::string member;
    char buffer[4096];
    while (member.size() < kMemberKept) {
      const std::size_t got = bytes.read(buffer, sizeof buffer);
      if (got == 0) break;
      member.append(buffer, got);
    }
    writeScratch(scratch_, member);
    const auto length = static_cast<std::int64_t>(member.size());
    ScanRecorder file;
    AnyJpegScanner(block_).scan(scratch_, length, file);

    ScanRecorder stream;
    std::vector<FoundRange> streamPictures;
    ChunkedStream chunked(member, chunk_);
    const auto summary = AnyJpegScanner(block_).scanStream(
        chunked, stream,
        [&](const StreamPicture& p) {
          streamPictures.push_back({p.offset, p.bytes.size()});
          const std::string got = std::string(p.bytes.first) + std::string(p.bytes.second);
          if (member.compare(static_cast<std::size_t>(p.offset), got.size(), got) != 0) {
            fail("stream picture's bytes differ from the member's", p.offset, p.bytes.size());
          }
        },
        member.size() + 1);
    if (summary.length != length) fail("stream length", summary.length, length);
    if (streamPictures != file.pictures()) fail("stream and file pictures differ", chunk_, block_);
    if (stream.incompletes() != file.incompletes()) {
      fail("stream and file incomplete starts differ");
    }
  }

 private:
  std::string scratch_;
  std::size_t chunk_;
  std::size_t block_;
};

// Checks ArchiveRule's numbering and member pictures.
struct NumberingHost final : ScanHost {
  std::int64_t last = 0;
  void imageFound(std::int64_t number, std::int64_t, std::int64_t) override { next(number); }
  void streamImageFound(const StreamPicture& p) override {
    next(p.number);
    const std::string bytes = std::string(p.bytes.first) + std::string(p.bytes.second);
    if (bytes.size() < 6 || bytes.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
        bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) {
      fail("member picture is not FF D8 FF ... FF D9", p.offset);
    }
  }
  void next(std::int64_t number) {
    if (number != ++last) fail("picture number", number, last);
  }
  void progress(std::int64_t) override {}
  void pumpEvents() override {}
};

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  static const fixtures::TempDir folder;
  static const std::string path = (folder / "source.bin").string();
  static const std::string scratch = (folder / "member.bin").string();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  writeScratch(path, bytes);
  const std::size_t chunk = size > 0 ? 1 + data[size - 1] % 61 : 1;
  const std::size_t block = size > 1 ? 4 + data[size - 2] % 200 : 64;

  ArchiveLimits limits;
  limits.maxUnpacked = kUnpackLimit;
  ArchiveReader reader(path, limits);
  if (reader.open()) {
    ComparingVisitor visitor(scratch, chunk, block);
    const ArchiveReport report = reader.read(visitor);
    if (report.unpacked > kUnpackLimit) fail("unpacked past the limit", report.unpacked);
  }

  static const fixtures::TempDir temporary;
  LayerSet layers;
  layers.layers.push_back(std::make_unique<ArchiveLayer>());
  WalkLimits walkLimits;
  walkLimits.maxUnpacked = kUnpackLimit;
  walkLimits.spoolMemory = 4096;
  walkLimits.temporaryFolder = temporary.path().string();
  NumberingHost host;
  int limitNotes = 0;
  const WalkSummary walked =
      LayerWalk(layers, walkLimits, 4096, AnyJpegScanner(block))
          .run(path, static_cast<std::int64_t>(size), host, [&](const Note& note) {
            if (note.kind != Note::Kind::UnpackLimit) return;
            ++limitNotes;
            if (note.count != kUnpackLimit) fail("the limit note's count", note.count);
          });
  if (walked.unpacked > kUnpackLimit) fail("walk unpacked past the limit");
  if (limitNotes != (walked.limitReached ? 1 : 0)) fail("limit notes", limitNotes);
  if (host.last != walked.own.pictures + walked.innerPictures) {
    fail("pictures told and counted differ", host.last, walked.innerPictures);
  }
  if (!std::filesystem::is_empty(temporary.path())) fail("a temporary file stayed");
  return 0;
}
