// Tests of the zlib probe: a git pack after git gc, gzip members and zlib
// streams written by Python's gzip and zlib modules inside other bytes
// (fed in pieces of 1, 3 and 4096 bytes), streams cut or damaged, streams not
// worth keeping, false headers in random data, the limit; the candidate
// search at each width against the header's definition, a byte at a time,
// and the first block's check against a reading of it a bit at a time.
#include "extract/layers/zlib_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "tools.h"

namespace mabrel {
namespace {

using testing_support::feedProbe;
using testing_support::LayerResult;

constexpr std::size_t kPieces[] = {1, 3, 4096};

std::string picture(std::uint32_t seed, std::size_t entropy = 3000) {
  return fixtures::makePicture({entropy, fixtures::Frame::Baseline, true, seed});
}

// The finds whose bytes are `bytes`.
std::size_t countOf(const LayerResult& result, const std::string& bytes) {
  return static_cast<std::size_t>(std::count_if(
      result.inner.begin(), result.inner.end(), [&](const auto& y) { return y.bytes == bytes; }));
}

TEST(ZlibProbe, FindsEveryPictureOfAGitPack) {
  fixtures::TempDir dir;
  if (!fixtures::findTool("git")) GTEST_SKIP() << "git is not installed";
  const auto repo = dir / "repo";
  std::filesystem::create_directories(repo / "photos");
  std::vector<std::string> pics;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    pics.push_back(picture(i, 2000 * i));
    fixtures::writeFile(repo / "photos" / ("p" + std::to_string(i) + ".jpg"), pics.back());
  }
  fixtures::writeFile(repo / "README", "a few photos\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "."}, {"add", "."},
        {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "photos"},
        {"gc", "-q", "--aggressive"}}) {
    const auto run = fixtures::runTool("git", args, repo);
    ASSERT_TRUE(run.ok) << args[0] << ": " << run.err;
  }
  std::string packFile;
  for (const auto& entry : std::filesystem::directory_iterator(repo / ".git/objects/pack")) {
    if (entry.path().extension() == ".pack") packFile = entry.path().string();
  }
  ASSERT_FALSE(packFile.empty());
  const std::string pack = fixtures::readFile(packFile);
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto result = feedProbe(ZlibProbeLayer(), pack, piece);
    for (const auto& pic : pics) EXPECT_EQ(countOf(result, pic), 1u) << pic.size();
    // The commit, the trees and the README are small and no pictures.
    EXPECT_EQ(result.inner.size(), pics.size());
    for (const auto& y : result.inner) {
      EXPECT_EQ(y.name, "@" + std::to_string(y.offset));
      EXPECT_EQ(static_cast<unsigned char>(pack[static_cast<std::size_t>(y.offset)]) & 0x0F, 8);
    }
    EXPECT_TRUE(result.notes.empty());
  }
}

// Streams written by Python's zlib and gzip modules, put between random
// bytes at known offsets: gzip with a file name, zlib at each window size
// and level, stored, and with the fixed codes only (on a picture, and on
// text whose matches reach back).
constexpr const char* kStreamWriter = R"(import gzip, io, sys, zlib
pic = open('pic.jpg', 'rb').read()
def out(name, data):
    open(name, 'wb').write(data)
buf = io.BytesIO()
with gzip.GzipFile(filename='photo.jpg', mode='wb', fileobj=buf, mtime=1) as g:
    g.write(pic)
out('named.gz', buf.getvalue())
out('plain.gz', gzip.compress(pic, 6))
for bits in (9, 12, 15):
    for level in (1, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, bits)
        out('w%d-l%d.z' % (bits, level), c.compress(pic) + c.flush())
out('stored.z', zlib.compress(pic, 0))
for name, data in (('fixed.z', pic), ('fixed-text.z', pic[:600] + b'the same words, the same words again ' * 40)):
    c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_FIXED)
    out(name, c.compress(data) + c.flush())
open('fixed-text.raw', 'wb').write(pic[:600] + b'the same words, the same words again ' * 40)
out('small.z', zlib.compress(b'no picture here, ' * 20))
out('tiny-picture.z', zlib.compress(pic[:600]))
c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY, zdict=pic[:512])
out('dictionary.z', c.compress(pic) + c.flush())
)";

class StreamWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::findTool("python3")) GTEST_SKIP() << "python3 is not installed";
    fixtures::writeFile(dir / "pic.jpg", pic);
    const auto made = fixtures::runPython(kStreamWriter, {}, dir.path());
    ASSERT_TRUE(made.ok) << made.err;
  }
  std::string stream(const char* name) { return fixtures::readFile(dir / name); }
  fixtures::TempDir dir;
  std::string pic = picture(11);
};

TEST_F(StreamWriter, StreamsAnywhereAreInflatedWhole) {
  for (const char* name : {"named.gz", "plain.gz", "w9-l1.z", "w9-l9.z", "w12-l1.z", "w12-l9.z",
                           "w15-l1.z", "w15-l9.z", "stored.z", "tiny-picture.z", "fixed.z",
                           "fixed-text.z"}) {
    const std::string file = name;
    const std::string expected = file == "tiny-picture.z" ? pic.substr(0, 600)
                                 : file == "fixed-text.z" ? fixtures::readFile(dir / "fixed-text.raw")
                                                          : pic;
    const std::string before = fixtures::randomBytes(1000, 1);
    const std::string after = fixtures::randomBytes(777, 2);
    const std::string source = before + stream(name) + after;
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece));
      const auto result = feedProbe(ZlibProbeLayer(), source, piece);
      ASSERT_EQ(countOf(result, expected), 1u);
      const auto found = std::find_if(result.inner.begin(), result.inner.end(),
                                      [&](const auto& y) { return y.bytes == expected; });
      EXPECT_EQ(found->offset, 1000);
      EXPECT_EQ(found->name, "@1000");
      EXPECT_TRUE(result.notes.empty());
    }
  }
}

TEST_F(StreamWriter, StreamsNotWorthALookAreDropped) {
  // Output under 1 KiB without a JPEG start, and a stream that needs a
  // preset dictionary (no header of ours).
  for (const char* name : {"small.z", "dictionary.z"}) {
    const std::string source = "stream\r\n" + stream(name) + "\r\nendstream";
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece));
      const auto result = feedProbe(ZlibProbeLayer(), source, piece);
      EXPECT_TRUE(result.inner.empty());
      EXPECT_TRUE(result.notes.empty());
    }
  }
}

TEST_F(StreamWriter, CutOrDamagedStreamKeepsWhatCameBefore) {
  const std::string whole = stream("w15-l9.z");
  struct Case {
    const char* name;
    std::string source;
    std::size_t sure;  // bytes known right: all (0), or only the first ones
  };
  std::string flipped = whole;
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x55);
  const Case cases[] = {
      {"cut", "xy" + whole.substr(0, whole.size() / 2), 0},
      // What follows a flipped bit may inflate to other bytes for a while.
      {"damaged", "xy" + flipped, 1000},
      {"check value wrong", "xy" + whole.substr(0, whole.size() - 1) + "\x01", 0},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto result = feedProbe(ZlibProbeLayer(), c.source, piece);
      const auto found = std::find_if(result.inner.begin(), result.inner.end(),
                                      [&](const auto& y) { return y.offset == 2; });
      ASSERT_NE(found, result.inner.end());
      EXPECT_GT(found->bytes.size(), 1000u);
      const std::size_t sure = c.sure ? c.sure : found->bytes.size();
      EXPECT_EQ(found->bytes.substr(0, sure), pic.substr(0, sure));
      ASSERT_EQ(result.notes.size(), 1u);
      EXPECT_EQ(result.notes[0].kind, Note::Kind::Stopped);
      EXPECT_EQ(result.notes[0].member, "@2");
      EXPECT_EQ(result.notes[0].reason.rfind("zlib: ", 0), 0u) << result.notes[0].reason;
    }
  }
}

TEST(ZlibProbe, RandomBytesAndPicturesHoldNoStream) {
  std::string source = fixtures::randomBytes(4 << 20, 21);
  for (std::uint32_t i = 0; i < 8; ++i) source += picture(30 + i, 50'000);
  for (const std::size_t piece : {std::size_t{3}, std::size_t{65536}}) {
    const auto result = feedProbe(ZlibProbeLayer(), source, piece);
    EXPECT_TRUE(result.inner.empty()) << result.inner.size() << " finds, the first at "
                                      << (result.inner.empty() ? -1 : result.inner[0].offset);
    EXPECT_TRUE(result.notes.empty());
    EXPECT_EQ(result.unpacked, 0);
  }
}

TEST_F(StreamWriter, TheUnpackLimitStopsTheWriting) {
  const std::string source = stream("w15-l9.z") + stream("plain.gz");
  const auto result = feedProbe(ZlibProbeLayer(), source, 4096, 3000);
  EXPECT_TRUE(result.limitReached);
  ASSERT_EQ(result.inner.size(), 1u);
  EXPECT_LE(result.inner[0].bytes.size(), 3000u);
  EXPECT_EQ(result.inner[0].bytes, pic.substr(0, result.inner[0].bytes.size()));
}

// The first block's check as deflate's definition reads it, a bit at a
// time, from the first 62 bytes at most.
bool firstBlockPossibleBitByBit(const std::string& data, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t at = 0;
  const auto bit = [&] {
    const unsigned b = (p[at >> 3] >> (at & 7)) & 1u;
    ++at;
    return b;
  };
  const auto bits = [&](unsigned count) {
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k) v |= bit() << k;
    return v;
  };
  if (n < 1) return true;
  at = 1;
  const unsigned type = bits(2);
  if (type == 3) return false;
  if (type == 0) return n < 5 || ((p[1] | p[2] << 8) ^ (p[3] | p[4] << 8)) == 0xFFFF;
  if (type == 2) {
    if (n < 10) return true;
    if (bits(5) > 29 || bits(5) > 29) return false;
    const unsigned lengths = bits(4) + 4;
    int space = 0;  // in 128ths
    for (unsigned k = 0; k < lengths; ++k) {
      if (const unsigned length = bits(3)) space += 128 >> length;
    }
    return space == 128;
  }
  static constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  const std::size_t bitsThere = std::min<std::size_t>(n, 62) * 8;
  std::uint32_t made = 0;
  for (int symbols = 0; symbols < 48; ++symbols) {
    if (at + 32 > bitsThere) return true;
    unsigned code = 0;
    for (int k = 0; k < 7; ++k) code = code << 1 | bit();
    unsigned symbol;
    if (code <= 23) {
      symbol = 256 + code;
    } else {
      code = code << 1 | bit();
      if (code < 48 || code > 199) {
        if (code > 199) bit();  // a literal of 9 bits
        ++made;
        continue;
      }
      if (code <= 191) {
        ++made;
        continue;
      }
      symbol = 280 + code - 192;
    }
    if (symbol == 256) return true;
    if (symbol > 285) return false;
    const unsigned length = kLengthBase[symbol - 257] + bits(kLengthExtra[symbol - 257]);
    unsigned distanceCode = 0;
    for (int k = 0; k < 5; ++k) distanceCode = distanceCode << 1 | bit();
    if (distanceCode >= 30) return false;
    const unsigned extra = distanceCode < 4 ? 0 : (distanceCode - 2) / 2;
    const unsigned distance =
        (distanceCode < 4 ? distanceCode + 1 : ((2u + (distanceCode & 1)) << extra) + 1) +
        bits(extra);
    if (distance > made) return false;
    made += length;
  }
  return true;
}

bool firstBlockPossible(const std::string& data, std::size_t n) {
  const std::vector<unsigned char> exact(data.begin(),
                                         data.begin() + static_cast<std::ptrdiff_t>(n));
  return zlibFirstBlockPossible(exact.data(), n);
}

TEST(ZlibProbe, FirstBlockCheckOfRandomBlocksOfEachType) {
  std::size_t possible[4] = {};
  for (int round = 0; round < 4000; ++round) {
    std::string block = fixtures::randomBytes(80, static_cast<std::uint32_t>(round));
    const unsigned type = static_cast<unsigned>(round) % 4;
    block[0] = static_cast<char>((static_cast<unsigned char>(block[0]) & ~6u) | type << 1);
    // A stored block's lengths agreeing now and then.
    if (type == 0 && round % 8 == 0) {
      block[3] = static_cast<char>(~block[1]);
      block[4] = static_cast<char>(~block[2]);
    }
    for (std::size_t n = 0; n <= block.size(); ++n) {
      const bool expected = firstBlockPossibleBitByBit(block, n);
      ASSERT_EQ(firstBlockPossible(block, n), expected)
          << "type " << type << ", round " << round << ", " << n << " bytes";
      if (n == block.size()) possible[type] += expected;
    }
  }
  // Each type both ways (the reserved one never), so each path is compared.
  for (unsigned type = 0; type < 3; ++type) {
    EXPECT_GT(possible[type], 0u) << type;
    EXPECT_LT(possible[type], 1000u) << type;
  }
  EXPECT_EQ(possible[3], 0u);
}

TEST_F(StreamWriter, FirstBlockCheckOfRealBlocks) {
  // Real blocks are possible whatever their length in view, and the
  // positions inside them (bits of every kind) read as a bit at a time.
  for (const char* name : {"stored.z", "fixed.z", "fixed-text.z", "w9-l1.z", "w15-l9.z"}) {
    SCOPED_TRACE(name);
    const std::string block = stream(name).substr(2);
    for (std::size_t n = 0; n <= 80; ++n) EXPECT_TRUE(firstBlockPossible(block, n)) << n;
    for (std::size_t at = 0; at + 80 <= block.size() && at < 3000; ++at) {
      const std::string inside = block.substr(at, 80);
      for (const std::size_t n :
           {std::size_t{9}, std::size_t{40}, std::size_t{62}, std::size_t{80}}) {
        ASSERT_EQ(firstBlockPossible(inside, n), firstBlockPossibleBitByBit(inside, n))
            << "at " << at << ", " << n << " bytes";
      }
    }
  }
}

// Where a zlib header or a gzip member may begin, by the formats' words:
// deflate (CM 8), a window of at most 32 KiB (CINFO 7 or less), no preset
// dictionary, CMF * 256 + FLG a multiple of 31; or ID1 ID2 = 1F 8B.
std::vector<std::size_t> candidatesByDefinition(const std::string& data, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < end; ++k) {
    const unsigned cmf = static_cast<unsigned char>(data[k]);
    const unsigned flg = static_cast<unsigned char>(data[k + 1]);
    const bool zlib =
        (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
    if (zlib || (cmf == 0x1F && flg == 0x8B)) out.push_back(k);
  }
  return out;
}

const char* nameOf(ZlibSearch search) {
  switch (search) {
    case ZlibSearch::Bytes:
      return "Bytes";
    case ZlibSearch::Sse2:
      return "Sse2";
    case ZlibSearch::Avx2:
      return "Avx2";
    case ZlibSearch::Avx512:
      return "Avx512";
    case ZlibSearch::Avx512Vbmi:
      return "Avx512Vbmi";
  }
  return "?";
}

class ZlibCandidateSearch : public ::testing::TestWithParam<ZlibSearch> {
 protected:
  void SetUp() override {
    if (static_cast<int>(GetParam()) > static_cast<int>(widestZlibSearch())) {
      GTEST_SKIP() << "this processor (or build) has no " << nameOf(GetParam()) << " search";
    }
  }
  // The search's candidates among [0, end) of `data` exactly (a copy of its
  // own size, where reading past it is a fault for the sanitizers).
  std::vector<std::size_t> found(const std::string& data, std::size_t end) const {
    const std::vector<unsigned char> exact(data.begin(), data.end());
    return zlibCandidatesAt(GetParam(), exact.data(), end, exact.size());
  }
};

// Bytes where candidates are everywhere: the method bytes of every window,
// gzip's, and flag bytes that make or miss the check.
std::string denseBytes(std::size_t n, std::uint32_t seed) {
  static constexpr unsigned char kBytes[] = {0x78, 0x68, 0x08, 0x58, 0x1F, 0x8B, 0x01, 0x9C,
                                             0xDA, 0x5E, 0x3F, 0x20, 0x88, 0xF8, 0x00, 0xFF};
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(kBytes[random() % sizeof kBytes]);
  return out;
}

TEST_P(ZlibCandidateSearch, EveryPairOfBytesAtEveryLane) {
  // Each of the 65536 pairs at an even offset, the pair straddling two at
  // the odd ones; started at each offset of a step, so that each pair falls
  // in each lane.
  std::string pairs;
  for (unsigned cmf = 0; cmf < 256; ++cmf) {
    for (unsigned flg = 0; flg < 256; ++flg) {
      pairs += static_cast<char>(cmf);
      pairs += static_cast<char>(flg);
    }
  }
  for (std::size_t start = 0; start < 64; ++start) {
    SCOPED_TRACE("from " + std::to_string(start));
    const std::string data = pairs.substr(start);
    const std::size_t end = data.size() - 1;
    ASSERT_EQ(found(data, end), candidatesByDefinition(data, end));
  }
}

TEST_P(ZlibCandidateSearch, RandomAndDenseBytes) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t atLeast;  // candidates, so that the case tests something
  };
  const Case cases[] = {{"random", fixtures::randomBytes(1 << 20, 5), 300},
                        {"dense", denseBytes(1 << 16, 6), 1000},
                        {"zeros", std::string(1000, '\0'), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = candidatesByDefinition(c.data, c.data.size() - 1);
    EXPECT_GE(expected.size(), c.atLeast);
    EXPECT_EQ(found(c.data, c.data.size() - 1), expected);
  }
}

TEST_P(ZlibCandidateSearch, EveryStartEndAndSlackAroundTheSteps) {
  // The last step cut by `end` (positions past it not reported) or stopped
  // by the end of the bytes (the rest a byte at a time).
  const std::string dense = denseBytes(300, 7);
  for (std::size_t start = 0; start <= 64; ++start) {
    for (std::size_t end = 0; end <= 140; ++end) {
      for (const std::size_t slack : {1, 2, 15, 17, 31, 33, 63, 64, 65, 66}) {
        const std::string data = dense.substr(start, end + slack);
        const auto got = found(data, end);
        const auto expected = candidatesByDefinition(data, end);
        if (got != expected) {
          ADD_FAILURE() << "from " << start << ", end " << end << ", " << slack
                        << " bytes past it: " << got.size() << " candidates instead of "
                        << expected.size();
          return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ZlibCandidateSearch,
                         ::testing::Values(ZlibSearch::Bytes, ZlibSearch::Sse2, ZlibSearch::Avx2,
                                           ZlibSearch::Avx512, ZlibSearch::Avx512Vbmi),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace mabrel
