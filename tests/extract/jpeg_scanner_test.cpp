// Named scanner cases, one per boundary where the chunk and carry arithmetic
// is easy to get wrong, each with its complete expected transcript worked out
// by hand from the picture's position and size. Every case is checked against
// both JpegScanner and ReferenceScanner, so a wrong expectation shows up as a
// reference failure rather than passing unnoticed. Further down: the scan's
// failures and its promises about file handles and bytes read.
#include "extract/jpeg_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "testing/jpeg_fixtures.h"
#include "testing/recording_host.h"
#include "testing/reference_scanner.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Frame;

constexpr std::int64_t kChunk = 200000;

// A picture from the fixture library, checked to hold each pattern exactly
// where the expectations below assume it: one identifier at offset 6, the
// frame header (baseline only) and the end marker as its last two bytes.
std::string picture(Frame frame, std::size_t entropyBytes, std::uint32_t seed) {
  std::string bytes = fixtures::picture(seed, frame, entropyBytes);
  const auto count = [&](const std::string& pattern) {
    std::size_t n = 0;
    for (auto at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string header("\xFF\xC0\x00\x11", 4);
  if (bytes.find("JFIF") != 6 || count("JFIF") != 1 || count("\xFF\xD9") != 1 ||
      bytes.rfind("\xFF\xD9") != bytes.size() - 2 ||
      count(header) != (frame == Frame::Baseline ? 1u : 0u)) {
    throw std::logic_error("fixture picture holds unexpected patterns");
  }
  return bytes;
}

Frame constexpr kBaseline = Frame::Baseline;
Frame constexpr kProgressive = Frame::Progressive;

std::string filler(std::size_t n, std::uint32_t seed = 7) {
  return fixtures::randomBytes(n, seed, /*clean=*/true);
}

std::int64_t size(const std::string& bytes) { return static_cast<std::int64_t>(bytes.size()); }

struct Expected {
  std::string source;
  Transcript events;
  std::int64_t length = -1;  // the length to scan, when not the whole source
};

// Shorthand for the lines of a transcript.
std::string img(std::int64_t number, std::int64_t start, std::int64_t length) {
  return imageLine(number, start, length);
}
std::string prog(std::int64_t value) { return progressLine(value); }
const std::string& pump = kPumpLine;

// One chunk of length 0, nothing to search.
Expected emptySource() { return {"", {prog(0), pump}}; }

// K + 1 = 2 chunks, the second of length 0. Without a picture, a chunk's
// progress value is its own start.
Expected lengthIsMultipleOfChunk() { return {filler(kChunk), {prog(0), pump, prog(kChunk), pump}}; }

// A progressive picture at 1000 is carried to the end: the last pass, of
// length 0, searches only the carried bytes, and the values computed with the
// carry lie far below zero until then.
Expected carryIntoEmptyLastChunk() {
  std::string source = filler(1000) + picture(kProgressive, 2000, 1);
  source += filler(2 * kChunk - source.size());
  return {source, {prog(-199000), pump, prog(-199000), pump, prog(1000), pump}};
}

// Frame header before the boundary, end marker after: carry 1000, found once
// in chunk 1, with progress 6 past its end.
Expected pictureAcrossChunkBoundary() {
  const std::string p = picture(kBaseline, 3000, 2);
  std::string source = filler(199000) + p + filler(100000 - (p.size() - 1000));
  const std::int64_t after = 199000 + size(p) + 6;
  return {source,
          {prog(-1000), pump, img(1, 199000, size(p)), prog(after), pump, prog(after), pump}};
}

// About 2.5 chunks of picture from 150000: carried, growing, through chunks
// 0 to 2, found once in chunk 3.
Expected pictureLongerThanChunk() {
  const std::string p = picture(kBaseline, 500000, 3);
  const std::string source = filler(150000) + p + filler(1000);
  if (size(source) / kChunk != 3) throw std::logic_error("picture size off");
  const std::int64_t after = 150000 + size(p) + 6;
  return {source,
          {prog(-50000), pump, prog(-50000), pump, prog(-50000), pump, img(1, 150000, size(p)),
           prog(after), pump, prog(after), pump}};
}

// The second picture's identifier lies exactly at the first one's J + N.
Expected backToBack() {
  const std::string a = picture(kBaseline, 1000, 4);
  const std::string b = picture(kBaseline, 1500, 5);
  const std::string source = filler(100) + a + b + filler(1000);
  const std::int64_t afterA = 100 + size(a) + 6;
  const std::int64_t afterB = afterA + size(b);
  return {source,
          {img(1, 100, size(a)), prog(afterA), pump, img(2, 100 + size(a), size(b)), prog(afterB),
           pump, prog(afterB), pump}};
}

// Identifier at 200000, the first overlap byte of chunk 0: found there without
// its frame header, carry 6, found whole in chunk 1.
Expected identifierInOverlap() {
  const std::string p = picture(kBaseline, 1000, 6);
  const std::string source = filler(kChunk - 6) + p + filler(1000);
  const std::int64_t after = kChunk + size(p);
  return {source,
          {prog(-6), pump, img(1, kChunk - 6, size(p)), prog(after), pump, prog(after), pump}};
}

// No FF C0 00 11 ever follows: nothing is reported, and the one progress value
// is computed with the carry that reaches back to the picture's start.
Expected progressiveWithoutLaterFrame() {
  const std::string source = filler(1000) + picture(kProgressive, 1000, 8) + filler(1000);
  return {source, {prog(1000 - size(source)), pump}};
}

// The progressive picture is reported together with everything up to the
// next baseline picture's end marker; that picture is not reported by itself.
Expected progressiveWithLaterFrame() {
  const std::string a = picture(kProgressive, 1000, 9);
  const std::string b = picture(kBaseline, 1000, 10);
  const std::string source = filler(1000) + a + filler(500) + b + filler(1000);
  const std::int64_t length = size(a) + 500 + size(b);
  return {source, {img(1, 1000, length), prog(1006 + length), pump, prog(1006 + length), pump}};
}

// The whole file is the picture; progress stops at L although pos lies 6
// further.
Expected plainJpegFile() {
  const std::string p = picture(kBaseline, 5000, 11);
  return {p, {img(1, 0, size(p)), prog(size(p)), pump, prog(size(p)), pump}};
}

// An identifier at offset 0 would put its picture at -6; it is passed over and
// the real picture at 100 is found.
Expected identifierInFirstSixBytes() {
  const std::string p = picture(kBaseline, 1000, 12);
  const std::string source = "JFIF" + filler(96) + p + filler(100);
  const std::int64_t after = 100 + size(p) + 6;
  return {source, {img(1, 100, size(p)), prog(after), pump, prog(after), pump}};
}

// A picture missing its first byte: the identifier sits at offset 5, one short
// of a picture that would start at offset 0, so nothing is found although the
// frame header and end marker follow.
Expected pictureCutBeforeItsStart() {
  return {picture(kBaseline, 1000, 13).substr(1), {prog(0), pump}};
}

// Picture A, carried from chunk 0, ends 7 bytes before the end of chunk 1's
// data, and picture B follows at once with its identifier in chunk 1's first
// overlap byte. Chunk 1 ends with pos past D and another identifier ahead, so
// it neither resets nor sets the carry: chunk 2 starts with chunk 1's carry,
// 200000 - s bytes early, inside A. An identifier planted 500 bytes before A's
// end is found there and reported as a picture running to B's end marker; B is
// never reported by itself.
Expected carryKeptAfterPictureEndingAtWindowEnd() {
  std::string a = picture(kBaseline, 200000, 14);
  const std::int64_t planted = size(a) - 500;
  a.replace(static_cast<std::size_t>(planted), 4, "JFIF");
  const std::int64_t s = 2 * kChunk - 6 - size(a);  // A's last byte at D - 6 of chunk 1
  const std::string b = picture(kBaseline, 1000, 15);
  const std::string source = filler(static_cast<std::size_t>(s)) + a + b + filler(1000);
  const std::int64_t bStart = s + size(a);
  const std::int64_t spurious = s + planted - 6;
  const std::int64_t afterB = bStart + size(b) + 6;
  return {
      source,
      {prog(s - kChunk), pump, img(1, s, size(a)), prog(2 * kChunk), pump, prog(2 * kChunk), pump,
       img(2, spurious, bStart + size(b) - spurious), prog(afterB), pump, prog(afterB), pump}};
}

// The file has grown since its length was measured: the picture's end marker
// lies in the 2 bytes just past the length, which the overlap reads from the
// file. So the picture is found whole and progress stops at the length.
Expected fileLongerThanLength() {
  const std::string p = picture(kBaseline, 1000, 16);
  const std::string source = filler(1000) + p + filler(1000);
  const std::int64_t length = 1000 + size(p) - 2;
  return {source, {img(1, 1000, size(p)), prog(length), pump, prog(length), pump}, length};
}

struct NamedCase {
  const char* name;
  Expected (*make)();
};

void PrintTo(const NamedCase& c, std::ostream* out) { *out << c.name; }

const NamedCase kNamedCases[] = {
    {"EmptySource", emptySource},
    {"LengthIsMultipleOfChunk", lengthIsMultipleOfChunk},
    {"CarryIntoEmptyLastChunk", carryIntoEmptyLastChunk},
    {"PictureAcrossChunkBoundary", pictureAcrossChunkBoundary},
    {"PictureLongerThanChunk", pictureLongerThanChunk},
    {"BackToBack", backToBack},
    {"IdentifierInOverlap", identifierInOverlap},
    {"ProgressiveWithoutLaterFrame", progressiveWithoutLaterFrame},
    {"ProgressiveWithLaterFrame", progressiveWithLaterFrame},
    {"PlainJpegFile", plainJpegFile},
    {"IdentifierInFirstSixBytes", identifierInFirstSixBytes},
    {"PictureCutBeforeItsStart", pictureCutBeforeItsStart},
    {"CarryKeptAfterPictureEndingAtWindowEnd", carryKeptAfterPictureEndingAtWindowEnd},
    {"FileLongerThanLength", fileLongerThanLength},
};

class NamedScan : public ::testing::TestWithParam<NamedCase> {
 protected:
  void SetUp() override {
    expected_ = GetParam().make();
    fixtures::writeFile(path(), expected_.source);
  }
  std::string path() const { return (dir_ / "source.bin").string(); }
  std::int64_t length() const {
    return expected_.length >= 0 ? expected_.length : size(expected_.source);
  }

  fixtures::TempDir dir_;
  Expected expected_;
};

TEST_P(NamedScan, JpegScannerReportsExactly) {
  JpegScanner scanner(buildPatterns());
  const Transcript actual = recordScan(scanner, path(), length());
  const std::string difference = transcriptDifference(expected_.events, actual);
  EXPECT_TRUE(difference.empty()) << difference;
}

TEST_P(NamedScan, ReferenceReportsExactly) {
  ReferenceScanner scanner(buildPatterns());
  const Transcript actual = recordScan(scanner, path(), length());
  const std::string difference = transcriptDifference(expected_.events, actual);
  EXPECT_TRUE(difference.empty()) << difference;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, NamedScan, ::testing::ValuesIn(kNamedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that cannot be read fails the scan with std::system_error before
// anything is reported.
TEST(JpegScannerFailures, UnreadableSourceThrowsBeforeAnyEvent) {
  fixtures::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"missing.bin", "folder"}) {
    SCOPED_TRACE(name);
    JpegScanner scanner(buildPatterns());
    RecordingHost host;
    EXPECT_THROW(scanner.scan((dir / name).string(), 1000, host), std::system_error);
    EXPECT_TRUE(host.lines().empty());
  }
}

// Deletes the source when the first chunk is done. The scan must not be
// holding it open, so the next chunk's read fails.
class VanishingHost : public RecordingHost {
 public:
  explicit VanishingHost(std::filesystem::path path) : path_(std::move(path)) {}
  void pumpEvents() override {
    RecordingHost::pumpEvents();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

TEST(JpegScannerFailures, SourceVanishingBetweenChunksThrows) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  fixtures::writeFile(path, filler(3 * kChunk));
  JpegScanner scanner(buildPatterns());
  VanishingHost host(path);
  EXPECT_THROW(scanner.scan(path.string(), 3 * kChunk, host), std::system_error);
  EXPECT_EQ(host.lines(), (Transcript{prog(0), pump}));
}

struct HostFailure {};

class FailingHost : public RecordingHost {
 public:
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    RecordingHost::imageFound(number, start, length);
    throw HostFailure{};
  }
};

// A failure inside the host, such as a full disk while writing the picture,
// leaves the scan at once and unchanged.
TEST(JpegScannerFailures, HostExceptionPropagatesUnchanged) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  const std::string p = picture(kBaseline, 1000, 17);
  fixtures::writeFile(path, filler(100) + p + p + filler(100));
  JpegScanner scanner(buildPatterns());
  FailingHost host;
  EXPECT_THROW(scanner.scan(path.string(), 200 + 2 * size(p), host), HostFailure);
  EXPECT_EQ(host.lines(), (Transcript{img(1, 100, size(p))}));
}

// Notes every call to the host at which the source is held open: it must be
// closed each time. On Linux the process holds more file descriptors (through
// /proc/self/fd) than it did before the scan; on Windows the source cannot be
// renamed while the C runtime has it open (it shares reading and writing, not
// deleting).
class DescriptorCheckingHost : public RecordingHost {
 public:
  explicit DescriptorCheckingHost(std::filesystem::path source) : source_(std::move(source)) {}

  static std::int64_t openDescriptors() {
    std::int64_t n = 0;
#ifndef _WIN32
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++n;
    }
#endif
    return n;
  }

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    RecordingHost::imageFound(number, start, length);
    check();
  }
  void progress(std::int64_t value) override {
    RecordingHost::progress(value);
    check();
  }
  void pumpEvents() override {
    RecordingHost::pumpEvents();
    check();
  }

  std::int64_t before = openDescriptors();
  Transcript heldOpen;  // the calls made while something more was open

 private:
  bool sourceHeldOpen() const {
#ifdef _WIN32
    std::filesystem::path moved = source_;
    moved += ".moved";
    std::error_code error;
    std::filesystem::rename(source_, moved, error);
    if (error) return true;
    std::filesystem::rename(moved, source_);
    return false;
#else
    return openDescriptors() > before;
#endif
  }

  void check() {
    if (sourceHeldOpen()) {
      heldOpen.push_back(std::to_string(lines().size()) + ": " + lines().back());
    }
  }

  std::filesystem::path source_;
};

TEST(JpegScanner, SourceIsClosedWheneverTheHostRuns) {
#ifndef _WIN32
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd here";
#endif
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  const std::string p = picture(kBaseline, 300000, 18);
  const std::string q = picture(kBaseline, 1000, 19);
  fixtures::writeFile(path, filler(150000) + p + q + filler(2000) + q + filler(150000));
  JpegScanner scanner(buildPatterns());
  DescriptorCheckingHost host(path);
  scanner.scan(path.string(), 302000 + size(p) + 2 * size(q), host);
  EXPECT_GE(host.lines().size(), 12u);
  EXPECT_EQ(host.heldOpen, Transcript{});
}

// Carried bytes are not read again: a progressive picture at the start, never
// followed by FF C0 00 11, is carried through every chunk (a literal scan
// reads about 15 times the source here), and a row of stored pictures of
// several chunks each is carried piecewise.
TEST(JpegScanner, ReadsTheSourceAboutOnce) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  std::string row;
  for (std::uint32_t i = 0; i < 5; ++i) row += picture(kBaseline, 700000, 20 + i) + filler(999);
  const std::string worst = filler(50) + picture(kProgressive, 2000, 19) + filler(6000000);
  for (const std::string* source : {&worst, static_cast<const std::string*>(&row)}) {
    fixtures::writeFile(path, *source);
    JpegScanner scanner(buildPatterns());
    RecordingHost host;
    scanner.scan(path.string(), size(*source), host);
    EXPECT_LE(scanner.bytesRead(), size(*source) * 105 / 100);
    EXPECT_GE(scanner.bytesRead(), size(*source));
  }
}

}  // namespace
}  // namespace mabrel
