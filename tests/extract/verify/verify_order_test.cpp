// The full rule with verify on many decoding threads tells the run exactly
// what a verifier working through the pictures one by one would: the same
// calls, in the same order, with the same numbers, bytes and notes, whatever
// the threads and however little the pictures in flight may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extract/byte_stream.h"
#include "extract/full_scan/full_scan.h"
#include "extract/note_text.h"
#include "extract/source_file.h"
#include "extract/verify/picture_verifier.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "verify_fixtures.h"
#ifdef MABREL_HAVE_ARCHIVES
#include "archive_fixtures.h"
#endif

namespace mabrel {
namespace {

using Verdict = Verification::Verdict;

std::string text(const PictureBytes& bytes) {
  return std::string(bytes.first) + std::string(bytes.second);
}

std::string noteLine(const Note& n) {
  return "note " + std::to_string(static_cast<int>(n.kind)) + " " + n.member + " " +
         std::to_string(n.offset) + " " + std::to_string(n.count) + " " + n.reason;
}

// Every call the rule makes, as a line; stream pictures with their bytes.
struct Transcript : ScanHost {
  std::vector<std::string> lines;
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    lines.push_back("image " + std::to_string(number) + " " + std::to_string(start) + " " +
                    std::to_string(length));
  }
  void streamImageFound(const StreamPicture& p) override {
    lines.push_back("stream " + std::to_string(p.number) + " " + std::string(p.member) + " " +
                    std::to_string(p.offset) + " " + text(p.bytes));
  }
  void progress(std::int64_t value) override {
    lines.push_back("progress " + std::to_string(value));
  }
  void pumpEvents() override { lines.push_back("pump"); }
  void incompleteFound(std::int64_t start) override {
    lines.push_back("incomplete " + std::to_string(start));
  }
  void pictureMayBegin(std::int64_t start, std::int64_t leastEnd) override {
    lines.push_back("may " + std::to_string(start) + " " + std::to_string(leastEnd));
  }
  void noteFound(const Note& note) override { lines.push_back(noteLine(note)); }
};

// The reference: the rule without verify, each picture it hands on decoded
// here, on this thread, in turn, the whole ones renumbered.
struct SequentialVerifier final : ScanHost {
  SequentialVerifier(Transcript& out, const std::string& path) : out(out), source(path) {}
  void imageFound(std::int64_t, std::int64_t start, std::int64_t length) override {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    const std::int64_t got = source.readAt(start, bytes.data(), length);
    source.close();
    std::fill(bytes.begin() + got, bytes.end(), '\0');
    if (pass("", start, bytes)) out.imageFound(++number, start, length);
  }
  void streamImageFound(const StreamPicture& p) override {
    const std::string bytes = text(p.bytes);
    if (pass(p.member, p.offset, bytes)) {
      out.streamImageFound({++number, p.offset, p.member, {bytes, {}}});
    }
  }
  void progress(std::int64_t value) override { out.progress(value); }
  // VerifyingHost hands these on at once, as the run has nothing to wait for.
  void pumpEvents() override { out.pumpEvents(); }
  void incompleteFound(std::int64_t start) override { out.incompleteFound(start); }
  void noteFound(const Note& note) override { out.noteFound(note); }

  bool pass(std::string_view member, std::int64_t offset, const std::string& bytes) {
    const Verification v =
        verifier.check(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (v.verdict != Verdict::Whole) {
      const bool broken = v.verdict == Verdict::Broken;
      out.noteFound({broken ? Note::Kind::Broken : Note::Kind::Unchecked, std::string(member),
                     offset, 1, broken ? std::string() : v.reason});
    }
    return v.verdict != Verdict::Broken;
  }

  Transcript& out;
  SourceFile source;
  PictureVerifier verifier;
  std::int64_t number = 0;
};

// Good pictures of several kinds, cut ones, spliced ones, hierarchical ones
// (which no decoder reads, so they go on unchecked) and pictures cut before
// their end marker, with filler between them.
std::string manyPictures(unsigned seed, int count) {
  const std::string baseline = fixtures::encodePicture({320, 240, seed});
  const std::string progressive = fixtures::encodePicture({200, 160, seed + 1, true});
  const std::string grey = fixtures::encodePicture({96, 64, seed + 2, false, true});
  const std::string other = fixtures::encodePicture({240, 180, seed + 3});
  const std::string unreadable = fixtures::hierarchicalPicture();
  const std::string kinds[] = {
      baseline,
      fixtures::cutPicture(baseline, 700),
      progressive,
      fixtures::splicedPicture(baseline, 900, other, 1500),
      grey,
      unreadable,
      other,
      fixtures::cutPicture(progressive, 300),
      baseline.substr(0, baseline.size() / 2),  // no end: incomplete
  };
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += fixtures::randomBytes(37 + 11 * (i % 5), seed * 100 + static_cast<unsigned>(i), true);
    out += kinds[(static_cast<unsigned>(i) * 5 + seed) % std::size(kinds)];
  }
  return out;
}

// Scans `bytes` with verify at every thread count from 1 to 8 and in-flight
// bounds down to one picture at a time, each run's transcript against the
// sequential verifier's.
void expectSequentialTranscripts(const std::string& bytes, bool archives) {
  fixtures::TempDir dir;
  const std::string path = (dir / "source.bin").string();
  fixtures::writeFile(dir / "source.bin", bytes);
  const auto length = static_cast<std::int64_t>(bytes.size());
  const JpegPatterns patterns = buildPatterns();
  ScanChoice plain;
  plain.anyJpeg = true;
  plain.archives = archives;
  Transcript expected;
  SequentialVerifier sequential(expected, path);
  scanSource(plain, patterns, path, length, sequential);
  // The fixture holds what it claims to: pictures held back and written
  // unchecked besides the whole ones, and incomplete ones between them.
  const auto count = [&](std::string_view prefix) {
    return std::count_if(expected.lines.begin(), expected.lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  const auto note = [](Note::Kind kind) {
    return "note " + std::to_string(static_cast<int>(kind));
  };
  EXPECT_GT(count(note(Note::Kind::Broken)), 10);
  EXPECT_GE(count(note(Note::Kind::Unchecked)), 3);
  EXPECT_GE(count("incomplete") + count(note(Note::Kind::Incomplete)), 3);
  EXPECT_GT(count(archives ? "stream" : "image"), 10);

  for (unsigned threads = 1; threads <= 8; ++threads) {
    // 1 byte: one picture in flight at a time; 20,000: a few; 0: the default.
    for (const std::size_t inFlight : {std::size_t{1}, std::size_t{20000}, std::size_t{0}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, in flight " + std::to_string(inFlight));
      ScanChoice choice = plain;
      choice.verify = true;
      choice.verifyThreads = threads;
      choice.verifyInFlight = inFlight;
      Transcript got;
      scanSource(choice, patterns, path, length, got);
      ASSERT_EQ(got.lines, expected.lines);
    }
  }
}

TEST(VerifyOrder, RawPicturesTellWhatTheSequentialVerifierTells) {
  expectSequentialTranscripts(manyPictures(1, 90), false);
}

TEST(VerifyOrder, PicturesInArchivesTellWhatTheSequentialVerifierTells) {
#ifdef MABREL_HAVE_ARCHIVES
  // Members found at their place in the source (the tar.gz, the stored
  // zip) and one read by its own layer: the whole source a deflated zip.
  std::string inner = manyPictures(2, 12);
  inner += fixtures::makeArchive(fixtures::Kind::TarGz, {{"d.bin", manyPictures(6, 20)}});
  inner += manyPictures(5, 5);
  inner += fixtures::makeArchive(fixtures::Kind::ZipStored, {{"e.bin", manyPictures(7, 10)}});
  const std::string bytes = fixtures::makeArchive(
      fixtures::Kind::ZipDeflated, {{"a.jpg", manyPictures(3, 1)},
                                    {"b.bin", manyPictures(4, 25)},
                                    {"inner.bin", inner},
                                    {"c.jpg", fixtures::encodePicture({64, 48, 9})}});
  expectSequentialTranscripts(bytes, true);
#else
  GTEST_SKIP() << "this build has no archives";
#endif
}

}  // namespace
}  // namespace mabrel
