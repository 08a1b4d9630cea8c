// Tests of AnyJpegScanner: every layout found whole, every kind of failed
// walk, block boundaries at every byte of a picture, a comparison with a plain
// in-memory walk over random sources, the reading done, and pictures from the
// real encoders installed on this machine.
#include "extract/any_jpeg_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Layout;
using fixtures::makeLaidOutPicture;

using Found = testing::FoundRange;
using testing::ScanRecorder;

struct Outcome {
  std::vector<Found> pictures;
  std::vector<std::int64_t> incomplete;
  AnyJpegSummary summary;
};

// The order of the host's calls is checked on every scan, and that there was
// at least one progress call per block.
void expectScanOrder(const ScanRecorder& host, std::int64_t length, std::size_t blockSize) {
  EXPECT_EQ(testing::scanOrderFault(host.events, length, blockSize), "");
}

Outcome scanFile(const std::filesystem::path& path, std::int64_t length, std::size_t blockSize,
                 std::size_t startMemory = AnyJpegScanner::kDefaultStartMemory,
                 std::size_t walkMemory = AnyJpegScanner::kDefaultWalkMemory) {
  ScanRecorder host;
  const AnyJpegScanner scanner(blockSize, startMemory, walkMemory);
  Outcome out;
  out.summary = scanner.scan(path.string(), length, host);
  expectScanOrder(host, length, blockSize);
  EXPECT_EQ(host.summaryFault(out.summary), "");
  out.pictures = host.pictures();
  out.incomplete = host.incompletes();
  return out;
}

Outcome scanBytes(const std::string& bytes,
                  std::size_t blockSize = AnyJpegScanner::kDefaultBlockSize,
                  std::size_t startMemory = AnyJpegScanner::kDefaultStartMemory) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  fixtures::writeFile(path, bytes);
  return scanFile(path, static_cast<std::int64_t>(bytes.size()), blockSize, startMemory);
}

// The rule walked plainly over a whole source in memory: the yardstick for
// the streaming scanner.
std::optional<std::size_t> referenceWalk(const std::string& s, std::size_t c) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto restart = [](int m) { return m >= 0xD0 && m <= 0xD7; };
  auto frameHeader = [](int m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
  };
  std::size_t p = c + 2;
  bool frame = false;
  bool scan = false;
  for (;;) {
    if (at(p) != 0xFF) return std::nullopt;
    const int m = at(p + 1);
    if (m < 0 || m == 0x00 || m == 0xD8) return std::nullopt;
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD9) return frame && scan ? std::optional(p + 2) : std::nullopt;
    if (restart(m) || m == 0x01) {
      p += 2;
      continue;
    }
    if (m == 0xDA && !frame) return std::nullopt;
    if (at(p + 3) < 0) return std::nullopt;
    const int length = at(p + 2) * 256 + at(p + 3);
    if (length < 2) return std::nullopt;
    p += 2 + static_cast<std::size_t>(length);
    frame = frame || frameHeader(m);
    if (m != 0xDA) continue;
    scan = true;
    for (;;) {
      if (at(p) < 0) return std::nullopt;
      if (at(p) == 0xFF) {
        const int next = at(p + 1);
        if (next < 0) return std::nullopt;
        if (next != 0x00 && !restart(next)) break;
        ++p;
      }
      ++p;
    }
  }
}

Outcome referenceScan(const std::string& s) {
  Outcome out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t c = s.find("\xFF\xD8\xFF", from);
    if (c == std::string::npos) return out;
    if (const auto end = referenceWalk(s, c)) {
      out.pictures.push_back({static_cast<std::int64_t>(c), static_cast<std::int64_t>(*end - c)});
      from = *end;
    } else {
      out.incomplete.push_back(static_cast<std::int64_t>(c));
      from = c + 1;
    }
  }
}

std::int64_t size(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

// Chains of picture starts linked by their segment lengths. Link i is
// FF D8 FF m L L at 6 * i; its segment's body ends with the FF D8 of a later
// link, so the walk from link i goes on at the marker of link i + jump. The
// last links land in `tail` at 6 * links.size() + 2; the tail's first two
// bytes are the last link's body.
struct Link {
  unsigned char marker;
  std::size_t jump = 1;
};

std::string chain(const std::vector<Link>& links, const std::string& tail) {
  std::string out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::size_t jump = std::min(links[i].jump, links.size() - i);
    const std::size_t length = 6 * jump - 2;
    out += "\xFF\xD8\xFF";
    out += static_cast<char>(links[i].marker);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  }
  return out + tail;
}

std::vector<Link> comments(std::size_t n) { return std::vector<Link>(n, Link{0xFE}); }

std::vector<Link> operator+(std::vector<Link> a, const std::vector<Link>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Junk that holds no FF, so no picture can start or end in it.
std::string junk(std::size_t n, std::uint32_t seed) { return fixtures::randomBytes(n, seed, true); }

TEST(AnyJpegLayouts, EachLayoutIsFoundWholeBetweenJunk) {
  for (const auto& layout : fixtures::kLayouts) {
    for (const std::size_t block : {AnyJpegScanner::kDefaultBlockSize, std::size_t{7}}) {
      SCOPED_TRACE(std::string(layout.name) + ", block " + std::to_string(block));
      const std::string picture = makeLaidOutPicture(layout.layout, 3);
      const std::string source = junk(100, 1) + picture + junk(50, 2);
      const Outcome out = scanBytes(source, block);
      EXPECT_EQ(out.pictures, (std::vector<Found>{{100, size(picture)}}));
      EXPECT_TRUE(out.incomplete.empty());
      EXPECT_EQ(out.summary.bytesRead, size(source)) << "each byte read once";
    }
  }
}

TEST(AnyJpegLayouts, PicturesBackToBackAndTrailingBytesStayOut) {
  const std::string a = makeLaidOutPicture(Layout::Progressive, 1);
  const std::string b = makeLaidOutPicture(Layout::ExifThumbnail, 2);
  const std::string c = makeLaidOutPicture(Layout::Greyscale, 3);
  // After c: stray end markers, which belong to no picture.
  const std::string source = a + b + c + "\xFF\xD9 trailing \xFF\xD9" + a;
  const std::int64_t d = size(a + b + c) + 14;
  const Outcome out = scanBytes(source);
  EXPECT_EQ(
      out.pictures,
      (std::vector<Found>{{0, size(a)}, {size(a), size(b)}, {size(a + b), size(c)}, {d, size(a)}}));
  EXPECT_TRUE(out.incomplete.empty());
}

struct FailureCase {
  const char* name;
  std::string source;
  std::vector<Found> pictures;
  std::vector<std::int64_t> incomplete;
};

std::vector<FailureCase> failureCases() {
  const std::string whole = makeLaidOutPicture(Layout::Baseline, 5);
  const std::string other = makeLaidOutPicture(Layout::Restarts, 6);
  const std::string soi = "\xFF\xD8";
  const std::string app0 = fixtures::jfifSegment();
  const std::string dqt = fixtures::segment(0xDB, std::string(65, '\x01'));
  const std::string sof = fixtures::frameHeader(0xC0, 8, 3);
  const std::string sos = fixtures::scanHeader(3, 0, 63) + fixtures::entropyData(100, 9);
  const std::string cut = whole.substr(0, whole.size() - 2);
  const std::string thumbnailed = makeLaidOutPicture(Layout::ExifThumbnail, 7, 5000);
  const std::string thumbnail = makeLaidOutPicture(Layout::Baseline, 1007, 64);
  const std::int64_t thumbnailAt = size(thumbnailed.substr(0, thumbnailed.find(thumbnail)));
  // The tail of `whole` after its SOI begins with its APP0, so FF D8 there
  // opens a new picture.
  const std::string rest = whole.substr(2);
  return {
      {"length below 2", soi + std::string("\xFF\xE0\x00\x01", 4) + rest, {}, {0}},
      {"length 0",
       soi + app0 + std::string("\xFF\xDB\x00\x00", 4) + sof + sos + "\xFF\xD9",
       {},
       {0}},
      {"length past the end", soi + app0 + std::string("\xFF\xFE\x40\x00", 4) + "short", {}, {0}},
      {"cut before FF D9", cut, {}, {0}},
      {"cut, then a whole picture", cut + other, {{size(cut), size(other)}}, {0}},
      {"FF D8 inside", soi + app0 + soi + rest, {{size(soi + app0), size(whole)}}, {0}},
      {"FF 00 outside entropy data", soi + app0 + std::string("\xFF\x00", 2) + rest, {}, {0}},
      {"no marker where one must begin", soi + app0 + "x" + rest, {}, {0}},
      {"SOS before any frame header", soi + app0 + dqt + sos + sof + sos + "\xFF\xD9", {}, {0}},
      {"FF D9 before a frame header", soi + app0 + "\xFF\xD9" + junk(10, 3), {}, {0}},
      {"FF D9 after a frame header, before a scan", soi + app0 + dqt + sof + "\xFF\xD9", {}, {0}},
      {"start in the last three bytes", junk(20, 4) + "\xFF\xD8\xFF", {}, {20}},
      {"cut picture: its Exif thumbnail is a picture",
       thumbnailed.substr(0, thumbnailed.size() - 700) + junk(30, 5),
       {{thumbnailAt, size(thumbnail)}},
       {0}},
      // The first walk skips the frame header and fails at the scan; the
      // second passes the same scan marker having seen a frame header.
      {"a later walk that has seen more is not failed by an earlier one",
       chain({{0xFE, 2}, {0xC0}, {0xDA}}, "\xFF\xD8\xFF\xD9"),
       {{6, 16}},
       {0}},
      {"false starts in junk",
       std::string("\xFF\xD8\xFF\x00", 4) + junk(10, 6) +
           std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + whole,
       {{20, size(whole)}},
       {0, 14}},
  };
}

TEST(AnyJpegFailures, FailedWalksAreIncompleteAndTheSearchGoesOn) {
  for (const FailureCase& c : failureCases()) {
    for (const std::size_t block : {AnyJpegScanner::kDefaultBlockSize, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      const Outcome out = scanBytes(c.source, block);
      EXPECT_EQ(out.pictures, c.pictures);
      EXPECT_EQ(out.incomplete, c.incomplete);
    }
  }
}

// A host of the window's rule, which has no use for incomplete pictures.
class PicturesOnlyHost final : public ScanHost {
 public:
  explicit PicturesOnlyHost(ScanRecorder& recorder) : recorder_(recorder) {}
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    recorder_.imageFound(number, start, length);
  }
  void progress(std::int64_t value) override { recorder_.progress(value); }
  void pumpEvents() override { recorder_.pumpEvents(); }

 private:
  ScanRecorder& recorder_;
};

TEST(AnyJpegFailures, IncompletePicturesAreCountedForAHostThatIgnoresThem) {
  const std::string whole = makeLaidOutPicture(Layout::Baseline, 2);
  const std::string source = whole.substr(0, 40) + whole + whole.substr(0, whole.size() - 1);
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "s.bin", source);
  ScanRecorder recorder;
  PicturesOnlyHost host(recorder);
  const AnyJpegSummary summary =
      AnyJpegScanner(64).scan((dir / "s.bin").string(), size(source), host);
  EXPECT_EQ(summary.pictures, 1);
  EXPECT_EQ(summary.incomplete, 2);
  EXPECT_TRUE(recorder.incompletes().empty());
  expectScanOrder(recorder, size(source), 64);
}

TEST(AnyJpegFailures, TheGivenLengthBoundsTheScan) {
  const std::string picture = makeLaidOutPicture(Layout::Baseline, 2);
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "p.jpg", picture);
  // FF D9 lies just past the given length: the picture is incomplete.
  const Outcome shorter = scanFile(dir / "p.jpg", size(picture) - 1, 64);
  EXPECT_TRUE(shorter.pictures.empty());
  EXPECT_EQ(shorter.incomplete, std::vector<std::int64_t>{0});
  // A length past the file's end reads zeros there, after the whole picture.
  const Outcome longer = scanFile(dir / "p.jpg", size(picture) + 100, 64);
  EXPECT_EQ(longer.pictures, (std::vector<Found>{{0, size(picture)}}));
}

TEST(AnyJpegFailures, SourcesThatCannotBeReadThrow) {
  fixtures::TempDir dir;
  ScanRecorder host;
  const AnyJpegScanner scanner;
  EXPECT_THROW(scanner.scan((dir / "missing.bin").string(), 10, host), std::system_error);
  EXPECT_THROW(scanner.scan(dir.path().string(), 10, host), std::system_error);
}

// A block boundary at every byte of a picture that holds every segment kind
// (and a cut copy of it), for many block sizes.
TEST(AnyJpegBlocks, BoundariesAnywhereInAPictureChangeNothing) {
  const std::string everything = makeLaidOutPicture(Layout::Everything, 4, 120);
  const std::string second = makeLaidOutPicture(Layout::FillBytes, 5, 40);
  std::vector<std::size_t> blocks;
  for (std::size_t b = 1; b <= 24; ++b) blocks.push_back(b);
  for (std::size_t b : {31, 64, 100, 257}) blocks.push_back(b);
  for (const std::size_t block : blocks) {
    for (std::size_t shift = 0; shift < std::min<std::size_t>(block, 40); ++shift) {
      SCOPED_TRACE("block " + std::to_string(block) + ", shift " + std::to_string(shift));
      const std::string lead = junk(shift, 7);
      const std::string source = lead + everything + junk(9, 8) + second;
      const Outcome out = scanBytes(source, block);
      ASSERT_EQ(out.pictures, (std::vector<Found>{{size(lead), size(everything)},
                                                  {size(lead + everything) + 9, size(second)}}));
      ASSERT_TRUE(out.incomplete.empty());
      ASSERT_EQ(out.summary.bytesRead, size(source)) << "each byte read once";

      const std::string cut = lead + everything.substr(0, everything.size() - 30) + second;
      const Outcome cutOut = scanBytes(cut, block);
      const Outcome expected = referenceScan(cut);
      ASSERT_EQ(cutOut.pictures, expected.pictures);
      ASSERT_EQ(cutOut.incomplete, expected.incomplete);
    }
  }
}

// Random sources built from whole, cut, mutated and start-laden pictures and
// junk, scanned with random block sizes and start memories, against the walk
// in memory.
std::string randomSource(std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::string source;
  const int pieces = 1 + pick(8);
  for (int i = 0; i < pieces; ++i) {
    const auto seed = static_cast<std::uint32_t>(rng());
    const auto layout = fixtures::kLayouts[pick(12)].layout;
    std::string picture = makeLaidOutPicture(layout, seed, pick(400));
    switch (pick(8)) {
      case 0:
      case 1:
        source += picture;
        break;
      case 2:
        source += picture.substr(0, 3 + pick(picture.size() - 3));
        break;
      case 3:
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
          picture[pick(picture.size())] = static_cast<char>(pick(256));
        }
        source += picture;
        break;
      case 4: {
        // Many starts inside a comment, so the list of starts overflows.
        std::string comment;
        for (std::size_t k = 0, n = pick(40); k < n; ++k) {
          comment += "\xFF\xD8\xFF" + std::string(1, static_cast<char>('a' + pick(26)));
        }
        std::string laden = fixtures::insertAfterSoi(picture, fixtures::segment(0xFE, comment));
        if (pick(2) == 0) laden.resize(laden.size() - 1 - pick(50));
        source += laden;
        break;
      }
      case 5:
        source += fixtures::randomBytes(pick(300), seed);
        break;
      case 6: {
        // Starts chained through segments of every kind, some links jumping
        // over others, so that walks join one another having seen more or
        // less of a picture.
        static const unsigned char kMarkers[] = {0xFE, 0xE0, 0xE1, 0xDB, 0xC4, 0xDD,
                                                 0xC0, 0xC2, 0xC9, 0xDA, 0xDA};
        std::vector<Link> links(1 + pick(60));
        for (Link& link : links) {
          link.marker = kMarkers[pick(11)];
          link.jump = pick(4) == 0 ? 1 + pick(4) : 1;
        }
        const std::string tails[] = {"\xFF\xD8\xFF\xD9", "\xFF\xD8" + junk(pick(9), seed),
                                     "\xFF\xD8", "\xFF\xD8" + picture.substr(2)};
        source += chain(links, tails[pick(4)]);
        break;
      }
      default:
        source +=
            "\xFF\xD8\xFF" + std::string(1, static_cast<char>(pick(256))) + junk(pick(20), seed);
        break;
    }
  }
  return source;
}

TEST(AnyJpegBlocks, RandomSourcesMatchThePlainWalk) {
  // Under Wine every open and every read of blocks this small is a round
  // trip to its server, and the 400 rounds take over ten minutes; the same
  // code runs them all on Linux.
#ifdef _WIN32
  constexpr int kRounds = 100;
#else
  constexpr int kRounds = 400;
#endif
  std::mt19937 rng(20240611);
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  for (int round = 0; round < kRounds; ++round) {
    const std::string source = randomSource(rng);
    const std::size_t blocks[] = {2, 3, 8, 13, 64, 4096};
    const std::size_t block = round % 3 == 0 ? 4 + rng() % 300 : blocks[rng() % 6];
    const std::size_t memories[] = {1, 2, 3, 8, AnyJpegScanner::kDefaultStartMemory};
    const std::size_t memory = memories[rng() % 5];
    const std::size_t walkMemories[] = {8, 9, 16, 40, AnyJpegScanner::kDefaultWalkMemory};
    const std::size_t walkMemory = walkMemories[rng() % 5];
    SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                 ", start memory " + std::to_string(memory) + ", walk memory " +
                 std::to_string(walkMemory));
    fixtures::writeFile(path, source);
    const Outcome out = scanFile(path, size(source), block, memory, walkMemory);
    const Outcome expected = referenceScan(source);
    ASSERT_EQ(out.pictures, expected.pictures);
    ASSERT_EQ(out.incomplete, expected.incomplete);
    ASSERT_GE(out.summary.bytesRead, size(source));
  }
}

// A chain of 60000 starts that all fail at its end, then one of 40001 whose
// first 20000 walks jump over its only frame header and fail at its scan,
// while the walk from the frame header on passes the same markers having
// seen it and ends a picture at the chain's end. Walking from every start to
// the end, as the plain walk does, takes some 2.6e9 markers; remembering the
// failed walks' markers brings that down to about two walks along each
// chain, with the same result.
TEST(AnyJpegChains, ChainedStartsAreWalkedAboutTwice) {
  std::mt19937 rng(11);
  std::vector<Link> first = comments(60000);
  for (Link& link : first) {
    const auto r = rng() % 1000;
    if (r < 3) link.marker = static_cast<unsigned char>(0xC0 + rng() % 3);  // frame headers
    if (r >= 3 && r < 10) link.jump = 2 + rng() % 4;
  }
  const std::string failing = chain(first, "\xFF\xD8\xFF\xD9");
  std::vector<Link> second = comments(20000) + std::vector<Link>{{0xC2}} + comments(10000) +
                             std::vector<Link>{{0xDA}} + comments(9999);
  second[19999].jump = 2;
  const std::string partly = chain(second, "\xFF\xD8\xFF\xD9");
  const std::string source = failing + partly;
  const std::int64_t pictureStart = size(failing) + 6 * 20000;

  const Outcome out = scanBytes(source);

  EXPECT_EQ(out.pictures, (std::vector<Found>{{pictureStart, size(source) - pictureStart}}));
  // Every start outside the picture is incomplete...
  std::vector<std::int64_t> outside;
  for (auto c = source.find("\xFF\xD8\xFF"); c < static_cast<std::size_t>(pictureStart);
       c = source.find("\xFF\xD8\xFF", c + 1)) {
    outside.push_back(static_cast<std::int64_t>(c));
  }
  ASSERT_EQ(out.incomplete, outside);
  // ...as the plain walk says of every 499th of them and of the picture.
  for (std::size_t i = 0; i < outside.size(); i += 499) {
    EXPECT_EQ(referenceWalk(source, static_cast<std::size_t>(outside[i])), std::nullopt)
        << outside[i];
  }
  EXPECT_EQ(referenceWalk(source, static_cast<std::size_t>(pictureStart)), source.size());
  const std::int64_t links = static_cast<std::int64_t>(first.size() + second.size());
  EXPECT_LE(out.summary.markersWalked, 4 * links);
}

// A walk over 300000 restart markers, all in one block: nothing is read while
// it runs, yet the host is called regularly.
TEST(AnyJpegReading, ALongWalkWithinOneBlockKeepsTheHostCalled) {
  std::string markers;
  for (int i = 0; i < 300000; ++i) markers += fixtures::bareMarker(0xD0 + i % 8);
  const std::string source = "\xFF\xD8" + fixtures::frameHeader(0xC0, 8, 3) + markers + "x";
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "long.bin", source);
  ScanRecorder host;
  const AnyJpegSummary summary =
      AnyJpegScanner().scan((dir / "long.bin").string(), size(source), host);
  EXPECT_EQ(summary.incomplete, 1);
  const auto pumps = std::count_if(host.events.begin(), host.events.end(), [](const auto& e) {
    return e.kind == testing::ScanEvent::Pump;
  });
  // One after the block read, one at the end, and one after every 65536 markers.
  EXPECT_GE(pumps, 2 + 300000 / 65536);
  expectScanOrder(host, size(source), AnyJpegScanner::kDefaultBlockSize);
}

TEST(AnyJpegReading, ALongFailedWalkWithoutStartsIsNotReadAgain) {
  const std::string cut = makeLaidOutPicture(Layout::Progressive, 8, 40000);
  const std::string whole = makeLaidOutPicture(Layout::Baseline, 9, 2000);
  // A picture and junk over several blocks come first, so the walk that
  // fails is not the scan's first.
  const std::string lead = whole + junk(20000, 9);
  const std::string source = lead + cut.substr(0, cut.size() - 5) + junk(700, 10) + whole;
  const Outcome out = scanBytes(source, 4096);
  EXPECT_EQ(out.incomplete, std::vector<std::int64_t>{size(lead)});
  EXPECT_EQ(out.pictures,
            (std::vector<Found>{{0, size(whole)}, {size(source) - size(whole), size(whole)}}));
  EXPECT_EQ(out.summary.bytesRead, size(source));
}

// The walk of a cut picture passes its thumbnail's start and fails at the
// end of the source: only the first read from the thumbnail on is read again.
TEST(AnyJpegReading, ACutPictureReadsLittleMoreThanItsThumbnailAgain) {
  const std::string picture = makeLaidOutPicture(Layout::ExifOnly, 10, 3000000);
  const std::string thumbnail = makeLaidOutPicture(Layout::Baseline, 1010, 64);
  const std::string source = junk(300, 11) + picture.substr(0, picture.size() - 1000);
  for (const std::int64_t block : {std::int64_t{4096}, std::int64_t{1} << 20}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const Outcome out = scanBytes(source, static_cast<std::size_t>(block));
    EXPECT_EQ(out.incomplete, std::vector<std::int64_t>{300});
    EXPECT_EQ(
        out.pictures,
        (std::vector<Found>{{size(source.substr(0, source.find(thumbnail))), size(thumbnail)}}));
    const std::int64_t thumbnailRead = std::min<std::int64_t>(block, 64 * 1024);
    EXPECT_LE(out.summary.bytesRead, size(source) + thumbnailRead);
  }
}

// --- Pictures from real encoders -------------------------------------------

bool haveTool(const std::string& name) {
#ifdef _WIN32
  // The encoders are POSIX programs run through a POSIX shell.
  (void)name;
  return false;
#else
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A colour (P6) or grey (P5) portable pixmap with gradients and noise.
std::string pixmap(int width, int height, bool colour, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                    std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int channels = colour ? 3 : 1;
      for (int c = 0; c < channels; ++c) {
        const int v = (x * (3 + c) + y * (5 - c)) % 256 + static_cast<int>(rng() % 32);
        out += static_cast<char>(std::min(v, 255));
      }
    }
  }
  return out;
}

// Pictures made by a tool, joined with junk (including false starts) between
// them; every one must come back at its place, whole, with each block size.
void expectFoundWhole(const std::vector<std::string>& pictures) {
  // A false start that fails at once: a length below 2.
  std::string source = std::string("\xFF\xD8\xFF\xE1\x00\x01", 6) + junk(20, 77);
  std::vector<Found> expected;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    expected.push_back({size(source), size(pictures[i])});
    source += pictures[i];
    source += i % 2 == 0 ? junk(777, static_cast<std::uint32_t>(i)) : std::string("\xFF\xD8\xFF");
  }
  for (const std::size_t block : {AnyJpegScanner::kDefaultBlockSize, std::size_t{1000}}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const Outcome out = scanBytes(source, block);
    ASSERT_EQ(out.pictures, expected);
    for (const Found& f : out.pictures) {
      const auto i = static_cast<std::size_t>(&f - out.pictures.data());
      EXPECT_EQ(
          source.substr(static_cast<std::size_t>(f.start), static_cast<std::size_t>(f.length)),
          pictures[i]);
    }
  }
}

struct ToolCase {
  const char* name;
  const char* options;
  bool colour;
};

TEST(AnyJpegRealEncoders, CjpegPicturesComeOutByteIdentical) {
  if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg is not installed (libjpeg-turbo-progs)";
  const ToolCase cases[] = {
      {"baseline", "", true},
      {"progressive", "-progressive", true},
      {"greyscale", "-grayscale", true},
      {"grey source", "", false},
      {"restart markers", "-restart 1", true},
      {"restart every 3 blocks", "-restart 3B -progressive", true},
      {"arithmetic", "-arithmetic", true},
      {"arithmetic progressive", "-arithmetic -progressive", true},
      {"optimised tables", "-optimize -quality 95 -sample 1x1", true},
      {"RGB: Adobe APP14 only", "-rgb", true},
      {"smoothed", "-smooth 30 -quality 40", true},
  };
  fixtures::TempDir dir;
  std::vector<std::string> pictures;
  int n = 0;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = dir / ("in" + std::to_string(n) + (c.colour ? ".ppm" : ".pgm"));
    const auto out = dir / ("out" + std::to_string(n) + ".jpg");
    fixtures::writeFile(in, pixmap(160 + 8 * n, 120, c.colour, static_cast<std::uint32_t>(n)));
    ASSERT_TRUE(run("cjpeg " + std::string(c.options) + " -outfile '" + out.string() + "' '" +
                    in.string() + "'"));
    pictures.push_back(fixtures::readFile(out));
    ++n;
  }
  // The camera layout: JFIF, then Exif holding a thumbnail made by the same tool.
  const auto thumbIn = dir / "thumb.ppm";
  const auto thumbOut = dir / "thumb.jpg";
  fixtures::writeFile(thumbIn, pixmap(40, 30, true, 99));
  ASSERT_TRUE(run("cjpeg -outfile '" + thumbOut.string() + "' '" + thumbIn.string() + "'"));
  const std::string exif = fixtures::exifSegment(fixtures::readFile(thumbOut));
  const std::string& main = pictures[0];
  const auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(main[i]));
  };
  const std::size_t afterApp0 = 4 + (byte(4) << 8 | byte(5));
  pictures.push_back(main.substr(0, afterApp0) + exif + main.substr(afterApp0));
  pictures.push_back(fixtures::insertAfterSoi(pictures[1], exif));
  expectFoundWhole(pictures);
}

TEST(AnyJpegRealEncoders, CjpegTwelveBitPicturesComeOutByteIdentical) {
  if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg is not installed (libjpeg-turbo-progs)";
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "in.ppm", pixmap(128, 96, true, 5));
  const std::string out = (dir / "out.jpg").string();
  if (!run("cjpeg -precision 12 -outfile '" + out + "' '" + (dir / "in.ppm").string() + "'")) {
    GTEST_SKIP() << "this cjpeg cannot write 12-bit pictures (libjpeg-turbo 3 can)";
  }
  expectFoundWhole({fixtures::readFile(out), fixtures::readFile(out)});
}

TEST(AnyJpegRealEncoders, ImageMagickPicturesComeOutByteIdentical) {
  const std::string tool = haveTool("magick") ? "magick" : "convert";
  if (!haveTool(tool)) GTEST_SKIP() << "ImageMagick is not installed (imagemagick)";
  const ToolCase cases[] = {
      {"baseline", "-quality 85", true},
      {"progressive", "-interlace JPEG", true},
      {"greyscale", "-colorspace Gray", true},
      {"4:4:4 with a comment", "-sampling-factor 1x1 -set comment 'from the test'", true},
      {"low quality", "-quality 10", true},
  };
  fixtures::TempDir dir;
  std::vector<std::string> pictures;
  int n = 0;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = dir / ("in" + std::to_string(n) + ".ppm");
    const auto out = dir / ("out" + std::to_string(n) + ".jpg");
    fixtures::writeFile(in, pixmap(150, 100 + 4 * n, true, static_cast<std::uint32_t>(n + 50)));
    ASSERT_TRUE(run(tool + " '" + in.string() + "' " + c.options + " 'jpg:" + out.string() + "'"));
    pictures.push_back(fixtures::readFile(out));
    ++n;
  }
  expectFoundWhole(pictures);
}

// A forward-only stream over bytes in memory, handing out at most `chunk`
// bytes a read, as a decompressor does.
class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(char* dst, std::size_t n) override {
    const std::size_t take = std::min({n, chunk_, bytes_.size() - at_});
    std::memcpy(dst, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }
  void pause() override { ++pauses; }
  int pauses = 0;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

struct StreamOutcome {
  Outcome outcome;
  std::vector<std::string> bytes;
};

StreamOutcome scanStreamOf(const std::string& source, std::size_t block, std::size_t chunk,
                           std::size_t history, std::size_t memory = 4096) {
  ScanRecorder host;
  MemoryStream stream(source, chunk);
  StreamOutcome out;
  std::int64_t number = 0;
  out.outcome.summary =
      AnyJpegScanner(block, memory)
          .scanStream(
              stream, host,
              [&](const StreamPicture& p) {
                EXPECT_EQ(p.number, ++number);
                out.outcome.pictures.push_back({p.offset, p.bytes.size()});
                out.bytes.push_back(std::string(p.bytes.first) + std::string(p.bytes.second));
              },
              history);
  out.outcome.incomplete = host.incompletes();
  EXPECT_GT(stream.pauses, 0);
  EXPECT_EQ(out.outcome.summary.length, size(source));
  return out;
}

TEST(AnyJpegStreams, RandomStreamsMatchThePlainWalkWithTheirBytes) {
  std::mt19937 rng(515);
  for (int round = 0; round < 300; ++round) {
    const std::string source = randomSource(rng);
    const std::size_t block = round % 2 ? 4 + rng() % 300 : 4096;
    const std::size_t chunk = 1 + rng() % 700;
    SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                 ", chunk " + std::to_string(chunk));
    // A history as long as the source: nothing is lost, so the outcome is
    // the plain walk's, and every picture's bytes are its own.
    const StreamOutcome out = scanStreamOf(source, block, chunk, source.size() + 1, 1 + rng() % 8);
    const Outcome expected = referenceScan(source);
    ASSERT_EQ(out.outcome.pictures, expected.pictures);
    ASSERT_EQ(out.outcome.incomplete, expected.incomplete);
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
      const Found& f = expected.pictures[i];
      ASSERT_EQ(out.bytes[i], source.substr(static_cast<std::size_t>(f.start),
                                            static_cast<std::size_t>(f.length)));
    }
  }
}

TEST(AnyJpegStreams, AShortHistoryLosesOnlyWhatLiesBeyondIt) {
  const std::string small = makeLaidOutPicture(Layout::Baseline, 3, 200);
  const std::string large = makeLaidOutPicture(Layout::Progressive, 4, 20000);
  // A cut picture holding a thumbnail, longer than the history: the walk
  // back to the thumbnail finds zeros, so the thumbnail is lost; the whole
  // picture after it, and the long picture (too long to hand out), are not
  // mixed up with it.
  std::string cut = fixtures::insertAfterSoi(large, fixtures::exifSegment(small));
  cut.resize(cut.size() - 10);
  const std::string source = cut + "xx" + small + large + small;
  const StreamOutcome out = scanStreamOf(source, 256, 100, 4096);
  const auto smallAt = size(cut) + 2;
  const auto lastAt = smallAt + size(small) + size(large);
  EXPECT_EQ(out.outcome.pictures,
            (std::vector<Found>{{smallAt, size(small)}, {lastAt, size(small)}}));
  EXPECT_EQ(out.outcome.summary.tooLong, 1);
  EXPECT_EQ(out.outcome.incomplete.size(), 3u);  // the cut one, its thumbnail, the long one
  EXPECT_EQ(out.outcome.incomplete.back(), smallAt + size(small));
  EXPECT_EQ(out.bytes, (std::vector<std::string>{small, small}));
}

}  // namespace
}  // namespace mabrel
