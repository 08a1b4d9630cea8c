// Differential test: JpegScanner against ReferenceScanner over many generated
// sources, comparing every event of the two transcripts.
//
// The sources are built from pieces (fixture pictures of every frame kind,
// loose patterns, runs of repeated patterns, random filler) and many pieces are
// placed so that one of their pattern bytes lands within 8 bytes before or 4
// after a chunk boundary, where the overlap and the carry take over. The
// generator is seeded with a fixed value, so every run sees the same sources;
// a failure names the case number and the recipe of its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extract/jpeg_scanner.h"
#include "testing/jpeg_fixtures.h"
#include "testing/recording_host.h"
#include "testing/reference_scanner.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Frame;

constexpr std::uint32_t kSeed = 0x4D61B3E1;
constexpr int kCases = 600;
constexpr std::int64_t kChunk = JpegScanner::kChunkSize;

const std::string kIdentifier = "JFIF";
const std::string kFrameHeader("\xFF\xC0\x00\x11", 4);
const std::string kEndMarker("\xFF\xD9", 2);

// One generated source: the file's bytes, the length to scan (at most the
// file's size) and a readable account of how it was put together.
struct Source {
  std::string bytes;
  std::int64_t length = 0;
  std::string recipe;
};

// A piece to append, with the offsets inside it that are worth placing on a
// chunk boundary.
struct Piece {
  std::string bytes;
  std::string label;
  std::vector<std::size_t> keys;
  enum Placement { Anywhere, NearBoundary, OnBoundary } placement = Anywhere;
};

// Where the file ends, against the length scanned.
enum class FileEnd {
  AtLength,     // the file is exactly as long as the length, or now and then
                // shorter, so that the rest reads as zeros
  RunsOnPastIt  // a few bytes more, which the last chunk's overlap takes in
};

class SourceGenerator {
 public:
  SourceGenerator(std::uint32_t seed, FileEnd fileEnd)
      : rng_(seed), rng64_(seed), fileEnd_(fileEnd) {}

  Source make() {
    const int shape = uniform(0, 99);
    if (shape < 3) return finish(0);
    if (shape < 8) return tiny();
    if (shape < 45) return finish(uniform(1000, 260000));
    if (shape < 85) return finish(uniform(200000, 700000));
    return finish(uniform(600000, 1300000));
  }

 private:
  std::uint32_t seed() { return static_cast<std::uint32_t>(rng_()); }
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }
  std::size_t logUniform(std::size_t hi) {
    const double x = std::uniform_real_distribution<double>(0.0, std::log(double(hi) + 1))(rng_);
    return static_cast<std::size_t>(std::exp(x) - 1);
  }

  // n random bytes; clean ones hold no FF and no 4A, so no pattern can form
  // in or across them. Eight bytes per draw: the sources run to hundreds of
  // megabytes in all.
  std::string randomBytes(std::size_t n, bool clean) {
    std::string out(n, '\0');
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) x = rng64_();
      auto b = static_cast<unsigned char>(x >> (8 * (i % 8)));
      if (clean && (b == 0xFF || b == 0x4A)) b ^= 1;
      out[i] = static_cast<char>(b);
    }
    return out;
  }

  void append(const std::string& bytes, const std::string& label) {
    recipe_ << out_.size() << ":" << label << " ";
    out_ += bytes;
  }

  void filler(std::size_t n) {
    if (n == 0) return;
    const bool clean = chance(60);
    append(randomBytes(n, clean),
           std::string(clean ? "clean(" : "noise(") + std::to_string(n) + ")");
  }

  // A handful of bytes made of pattern fragments: sources shorter than one
  // overlap, identifiers at offsets 0 to 6, lone end markers.
  Source tiny() {
    static const std::string kBits[] = {kIdentifier, kFrameHeader,           kEndMarker,
                                        "JFI",       std::string("\xFF", 1), std::string(1, '\0'),
                                        "x"};
    const int count = uniform(0, 6);
    for (int i = 0; i < count; ++i) append(kBits[uniform(0, 6)], "bit");
    return done(static_cast<std::int64_t>(out_.size()));
  }

  static std::vector<std::size_t> offsetsOf(const std::string& bytes, const std::string& what) {
    std::vector<std::size_t> at;
    for (auto i = bytes.find(what); i != std::string::npos; i = bytes.find(what, i + 1)) {
      at.push_back(i);
    }
    return at;
  }

  Piece longPicture() {
    fixtures::PictureSpec wanted;
    wanted.entropyBytes = static_cast<std::size_t>(uniform(200000, 420000));
    return picture(wanted);
  }

  Piece picture() {
    fixtures::PictureSpec wanted;
    const int kind = uniform(0, 9);
    wanted.frame = kind < 6 ? Frame::Baseline : kind < 8 ? Frame::Progressive : Frame::Greyscale;
    wanted.jfif = !chance(10);
    wanted.entropyBytes =
        chance(12) ? static_cast<std::size_t>(uniform(200000, 650000)) : logUniform(60000);
    return picture(wanted);
  }

  Piece picture(fixtures::PictureSpec wanted) {
    static const char* const kFrameNames[] = {"baseline", "grey", "progressive"};
    wanted.seed = seed();
    Piece p;
    // Most of a large picture's data is bulk filler spliced in before its end
    // marker: still free of markers, and far quicker to make.
    const std::size_t bulk = wanted.entropyBytes > 4096 ? wanted.entropyBytes - 4096 : 0;
    wanted.entropyBytes -= bulk;
    p.bytes = fixtures::makePicture(wanted);
    p.bytes.insert(p.bytes.size() - 2, randomBytes(bulk, true));
    wanted.entropyBytes += bulk;
    std::ostringstream label;
    label << kFrameNames[static_cast<int>(wanted.frame)] << (wanted.jfif ? "" : "-nojfif")
          << "(entropy=" << wanted.entropyBytes << ",P=" << p.bytes.size();

    // Patterns inside the picture's data: a second identifier, a stray end
    // marker, or the picture cut short.
    const std::size_t dataFrom = p.bytes.size() - wanted.entropyBytes - 2;
    const auto inData = [&](int room) {
      return dataFrom + static_cast<std::size_t>(uniform(0, int(wanted.entropyBytes) - room));
    };
    if (wanted.entropyBytes > 8 && chance(20)) {
      const std::size_t at = inData(5);
      p.bytes.replace(at, 4, kIdentifier);
      label << ",JFIF@+" << at;
    }
    if (wanted.entropyBytes > 8 && chance(10)) {
      const std::size_t at = inData(3);
      p.bytes.replace(at, 2, kEndMarker);
      label << ",FFD9@+" << at;
    }
    if (chance(8)) {
      p.bytes.resize(static_cast<std::size_t>(uniform(0, int(p.bytes.size()))));
      label << ",cut=" << p.bytes.size();
    }
    label << ")";
    p.label = label.str();
    p.keys.push_back(0);
    for (const std::string* pattern : {&kIdentifier, &kFrameHeader, &kEndMarker}) {
      for (std::size_t at : offsetsOf(p.bytes, *pattern)) p.keys.push_back(at);
    }
    if (!p.bytes.empty()) p.keys.push_back(p.bytes.size() - 1);
    return p;
  }

  Piece pattern() {
    static const std::string kLoose[] = {
        kIdentifier,           kFrameHeader, kEndMarker, "JFI", kFrameHeader.substr(0, 3),
        std::string("\xFF", 1)};
    const int i = uniform(0, 5);
    return {kLoose[i], "pattern" + std::to_string(i), {0}};
  }

  // Pathological repeats: "JFIFJFIF...", "JJFIF", runs of FF D9, of frame
  // headers, or of whole tiny pictures.
  Piece run() {
    static const std::string kUnits[] = {kIdentifier, kEndMarker, kFrameHeader, "JJFIF",
                                         std::string("\xFF\xFF\xD9", 3)};
    const int which = uniform(0, 5);
    const int times = uniform(1, chance(20) ? 3000 : 40);
    std::string unit;
    if (which < 5) {
      unit = kUnits[which];
    } else {
      const auto entropy = static_cast<std::size_t>(uniform(0, 20));
      unit = fixtures::makePicture({entropy, Frame::Baseline, true, seed()});
    }
    Piece p;
    for (int t = 0; t < times; ++t) p.bytes += unit;
    p.label = "run" + std::to_string(which) + "x" + std::to_string(times);
    p.keys = {0, p.bytes.size() / 2, p.bytes.size() - 1};
    return p;
  }

  // Two pictures back to back, to be placed by the second one's identifier.
  // Right on a boundary, the first ends 7 bytes before the chunk's data does
  // and the second's identifier fills the overlap; a first picture longer
  // than a chunk is carried into that chunk, whose carry then stays.
  Piece pair() {
    Piece first = chance(60) ? longPicture() : picture();
    fixtures::PictureSpec wanted;
    wanted.entropyBytes = logUniform(5000);
    wanted.seed = seed();
    const std::string second = fixtures::makePicture(wanted);
    Piece p;
    p.bytes = first.bytes + second;
    p.label = "pair(" + first.label + "+baseline(P=" + std::to_string(second.size()) + "))";
    p.keys = {first.bytes.size() + 6};
    p.placement = chance(70) ? Piece::OnBoundary : Piece::NearBoundary;
    return p;
  }

  // Pads with filler so that one key byte of `p` lands within 8 bytes before
  // or 4 after a chunk boundary (and sometimes a further one).
  void placeOnBoundary(const Piece& p) {
    const std::size_t key = p.keys[static_cast<std::size_t>(uniform(0, int(p.keys.size()) - 1))];
    const std::int64_t d = p.placement == Piece::OnBoundary ? 0 : uniform(-8, 4);
    const auto here = static_cast<std::int64_t>(out_.size() + key);
    std::int64_t k = (here - d + kChunk - 1) / kChunk;
    if (k == 0) k = 1;
    if (chance(15)) ++k;
    filler(static_cast<std::size_t>(k * kChunk + d - here));
    recipe_ << "[key+" << key << "@" << k << "*C" << (d < 0 ? "" : "+") << d << "] ";
  }

  // The opening bytes: identifiers at offsets 0 to 6, alone or followed by a
  // picture, or a picture missing its first few bytes.
  void opening() {
    const int shape = uniform(0, 2);
    const int offset = uniform(0, 6);
    if (shape == 0) {
      filler(static_cast<std::size_t>(offset));
      append(kIdentifier, "identifier");
    } else if (shape == 1) {
      filler(static_cast<std::size_t>(offset));
      append(kIdentifier + fixtures::makePicture({100, Frame::Baseline, true, seed()}),
             "identifier+baseline");
    } else {
      append(fixtures::makePicture({100, Frame::Baseline, true, seed()}).substr(6 - offset),
             "picture-from-" + std::to_string(6 - offset));
    }
  }

  Source finish(std::int64_t target) {
    if (target > 0 && chance(15)) opening();
    while (static_cast<std::int64_t>(out_.size()) < target) {
      const int kind = uniform(0, 99);
      Piece p = kind < 40   ? picture()
                : kind < 48 ? pair()
                : kind < 65 ? pattern()
                : kind < 75 ? run()
                            : Piece{};
      if (p.bytes.empty()) {
        filler(logUniform(250000));
        continue;
      }
      if (p.placement != Piece::Anywhere || chance(45)) {
        placeOnBoundary(p);
      } else if (chance(50)) {
        filler(logUniform(3000));  // else back to back with what went before
      }
      append(p.bytes, p.label);
    }

    // The length to scan: a multiple of the chunk size, a boundary give or
    // take a few bytes, a cut anywhere, or all of it.
    auto length = static_cast<std::int64_t>(out_.size());
    const int end = uniform(0, 99);
    if (length > 0 && end < 20) {
      const std::int64_t k = std::max<std::int64_t>(1, (length + kChunk / 2) / kChunk);
      length = k * kChunk;
    } else if (length > kChunk && end < 32) {
      length = (length / kChunk) * kChunk + uniform(-8, 4);
    } else if (length > 0 && end < 42) {
      length = std::uniform_int_distribution<std::int64_t>(0, length)(rng_);
    }
    if (length > static_cast<std::int64_t>(out_.size())) {
      filler(static_cast<std::size_t>(length) - out_.size());
    }
    out_.resize(static_cast<std::size_t>(length));
    return done(length);
  }

  Source done(std::int64_t length) {
    recipe_ << "| L=" << length;
    if (fileEnd_ == FileEnd::RunsOnPastIt) {
      static const std::string kTails[] = {kEndMarker, kIdentifier, kFrameHeader + kEndMarker,
                                           "\xD9", "IF"};
      const std::string& tail = kTails[uniform(0, 4)];
      out_ += tail;
      recipe_ << " file+" << tail.size();
    } else if (length > 0 && chance(5)) {
      const int cut = uniform(1, static_cast<int>(std::min<std::int64_t>(length, 300000)));
      out_.resize(out_.size() - static_cast<std::size_t>(cut));
      recipe_ << " file-" << cut;
    }
    Source s{std::move(out_), length, recipe_.str()};
    out_.clear();
    recipe_.str("");
    return s;
  }

  std::mt19937 rng_;
  std::mt19937_64 rng64_;
  FileEnd fileEnd_;
  std::string out_;
  std::ostringstream recipe_;
};

// What a series of comparisons went through: how many sources took each of
// the reference's rarer paths at least once.
struct Tally {
  ReferenceScanner::Stats reached;
  std::int64_t pictures = 0;
  std::int64_t bytes = 0;
};

// Compares both scanners on `cases` generated sources; every difference is a
// test failure naming the case. Stops after three, which is plenty to go on.
Tally compareOnGeneratedSources(int cases, std::uint32_t seed, FileEnd fileEnd) {
  fixtures::TempDir dir;
  const std::string path = (dir / "source.bin").string();
  const JpegPatterns patterns = buildPatterns();

  Tally tally;
  int failures = 0;
  for (int index = 0; index < cases && failures < 3; ++index) {
    SourceGenerator generator(seed + static_cast<std::uint32_t>(index) * 0x9E3779B9u, fileEnd);
    const Source source = generator.make();
    fixtures::writeFile(path, source.bytes);

    ReferenceScanner reference(patterns);
    JpegScanner scanner(patterns);
    const Transcript expected = recordScan(reference, path, source.length);
    const Transcript actual = recordScan(scanner, path, source.length);
    const std::string difference = transcriptDifference(expected, actual);
    if (!difference.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " case " << index << "\nsource: " << source.recipe
                    << "\nreference (expected) against JpegScanner (actual): " << difference;
    }

    const ReferenceScanner::Stats& s = reference.stats();
    tally.reached.carriesSet += s.carriesSet > 0;
    tally.reached.identifiersInOverlap += s.identifiersInOverlap > 0;
    tally.reached.identifiersSkipped += s.identifiersSkipped > 0;
    tally.reached.carriesKept += s.carriesKept > 0;
    tally.reached.emptyLastChunks += s.emptyLastChunks > 0;
    tally.pictures += std::count_if(expected.begin(), expected.end(), [](const std::string& line) {
      return line.rfind("image", 0) == 0;
    });
    tally.bytes += source.length;
  }
  return tally;
}

TEST(ScannerDifferential, EventsMatchReferenceOnGeneratedSources) {
  constexpr int kCases = 600;
  const Tally tally = compareOnGeneratedSources(kCases, kSeed, FileEnd::AtLength);

  // The generator must keep reaching the rare paths; if a change to it stops
  // doing so, the comparison above proves much less.
  const ReferenceScanner::Stats& reached = tally.reached;
  EXPECT_GE(reached.carriesSet, kCases / 4);
  EXPECT_GE(reached.identifiersInOverlap, 10);
  EXPECT_GE(reached.identifiersSkipped, 10);
  EXPECT_GE(reached.carriesKept, 10);
  EXPECT_GE(reached.emptyLastChunks, kCases / 10);
  EXPECT_GE(tally.pictures, kCases);
  std::cout << kCases << " sources, " << tally.bytes << " bytes, " << tally.pictures
            << " pictures; sources with a carry " << reached.carriesSet
            << ", identifier in overlap " << reached.identifiersInOverlap << ", identifier skipped "
            << reached.identifiersSkipped << ", carry kept " << reached.carriesKept
            << ", empty last chunk " << reached.emptyLastChunks << '\n';
}

// A file that has grown since its length was measured: the last overlap
// holds the file's own bytes past the length, not zeros.
TEST(ScannerDifferential, EventsMatchReferenceWhenFileRunsOnPastLength) {
  compareOnGeneratedSources(150, kSeed ^ 0xF11Eu, FileEnd::RunsOnPastIt);
}

}  // namespace
}  // namespace mabrel
