// Tests of PictureVerifier and VerifyingHost: real pictures pass, cut and
// spliced ones (whole to the segment walk) are held back, kinds the decoder
// cannot read go on unchecked, and many threads keep the source's order.
#include "extract/verify/picture_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/verify/verifying_host.h"
#include "testing/jpeg_fixtures.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"
#include "verify_fixtures.h"

namespace mabrel {
namespace {

using Verdict = Verification::Verdict;
using fixtures::encodePicture;

// Judges pictures made in memory, first with PictureVerifier alone and then through VerifyingHost,
// which sits between a scan and the host that receives its pictures. A verdict is Whole, Broken or
// Unchecked, and the tests of the host show that Broken pictures are dropped while Unchecked ones
// are reported and still passed on. This helper makes a new verifier for each call, so nothing
// carries over between pictures; tests about carried state keep one verifier of their own and call
// it repeatedly.
Verification check(const std::string& picture) {
  PictureVerifier verifier;
  return verifier.check(reinterpret_cast<const unsigned char*>(picture.data()), picture.size());
}

// What the segment walk makes of `bytes`: the pictures it finds whole.
std::vector<std::string> walked(const std::string& bytes) {
  // The recorder gives only places and lengths, so the pictures are cut out of `bytes` again
  // below; that lets a caller compare them byte for byte.
  testing::ScanRecorder host;
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "s.bin", bytes);
  AnyJpegScanner().scan((dir / "s.bin").string(), static_cast<std::int64_t>(bytes.size()), host);
  std::vector<std::string> found;
  for (const testing::FoundRange& p : host.pictures()) {
    found.push_back(
        bytes.substr(static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length)));
  }
  return found;
}

TEST(PictureVerifier, RealPicturesDecodeCleanly) {
  // Sizes that are no multiple of 8, such as 641x479 and 7x9, leave partly filled blocks at the
  // right and bottom edges, which must not count as damage.
  for (const fixtures::EncodeRecipe& recipe :
       {fixtures::EncodeRecipe{}, fixtures::EncodeRecipe{641, 479, 2, true, false},
        fixtures::EncodeRecipe{64, 64, 3, false, true}, fixtures::EncodeRecipe{7, 9, 4}}) {
    SCOPED_TRACE(std::to_string(recipe.width) + "x" + std::to_string(recipe.height));
    const Verification v = check(encodePicture(recipe));
    EXPECT_EQ(v.verdict, Verdict::Whole) << v.reason;
  }
}

TEST(PictureVerifier, CutAndSplicedPicturesThatTheWalkAcceptsAreBroken) {
  const std::string a = encodePicture({320, 240, 5});
  const std::string b = encodePicture({400, 300, 6});
  const std::string progressive = encodePicture({320, 240, 7, true});
  struct Case {
    const char* name;
    std::string picture;
  } cases[] = {
      {"cut early", fixtures::cutPicture(a, 100)},
      {"cut late", fixtures::cutPicture(a, a.size() - fixtures::firstScanData(a) - 300)},
      {"cut progressive", fixtures::cutPicture(progressive, 2000)},
      {"first page, then another's", fixtures::splicedPicture(a, 4096 - 700, b, 5000)},
      {"one picture's pages swapped in", fixtures::splicedPicture(a, 3000, a, 6000)},
      {"a byte changed",
       [&] {
         std::string p = a;
         // 0x24 flips two bits of one byte, 1000 bytes into the entropy-coded data; the length and
         // every marker segment before the data stay as they were.
         p[fixtures::firstScanData(p) + 1000] ^= 0x24;
         return p;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk takes each whole: only decoding tells.
    ASSERT_EQ(walked("xx" + c.picture + "yy"), std::vector<std::string>{c.picture});
    const Verification v = check(c.picture);
    EXPECT_EQ(v.verdict, Verdict::Broken);
    EXPECT_NE(v.reason, "");
  }
  // Bytes that only look like a picture: the fixtures' random entropy data
  // without Huffman tables.
  EXPECT_EQ(check(fixtures::makeLaidOutPicture(fixtures::Layout::Baseline)).verdict,
            Verdict::Broken);
}

TEST(PictureVerifier, KindsTheDecoderCannotReadAreUnchecked) {
  // Hierarchical pictures are expected to be Unchecked whatever kEveryPrecision says, so this part
  // comes before the early return.
  const Verification hierarchical = check(fixtures::hierarchicalPicture());
  EXPECT_EQ(hierarchical.verdict, Verdict::Unchecked);
  EXPECT_EQ(hierarchical.reason, "hierarchical");
  if (PictureVerifier::kEveryPrecision) return;  // the next test's
  using fixtures::Layout;
  EXPECT_EQ(check(fixtures::makeLaidOutPicture(Layout::Lossless)).verdict, Verdict::Unchecked);
  const Verification twelve = check(fixtures::makeLaidOutPicture(Layout::TwelveBit));
  EXPECT_EQ(twelve.verdict, Verdict::Unchecked);
  EXPECT_EQ(twelve.reason, "12-bit samples");
}

TEST(PictureVerifier, TwelveBitAndLosslessPicturesAreDecodedToo) {
  if (!PictureVerifier::kEveryPrecision) {
    GTEST_SKIP() << "built with TurboJPEG 2, which decodes 8-bit lossy pictures only";
  }
  struct Case {
    const char* name;
    fixtures::EncodeRecipe recipe;
  } cases[] = {
      {"12-bit", {320, 240, 21, false, false, 12}},
      {"12-bit progressive", {320, 240, 22, true, false, 12}},
      {"12-bit grey", {200, 150, 23, false, true, 12}},
      {"lossless 8-bit", {160, 120, 24, false, false, 8, true}},
      {"lossless 12-bit grey", {160, 120, 25, false, true, 12, true}},
      {"lossless 16-bit", {160, 120, 26, false, false, 16, true}},
      {"lossless 2-bit grey", {64, 48, 27, false, true, 2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = encodePicture(c.recipe);
    const Verification v = check(whole);
    EXPECT_EQ(v.verdict, Verdict::Whole) << v.reason;
    // Bytes from the start of the first scan's data to the end of the picture. Cutting at half of
    // that adapts to each case, whose sizes differ widely with precision and dimensions.
    const std::size_t data = whole.size() - fixtures::firstScanData(whole);
    const Verification cut = check(fixtures::cutPicture(whole, data / 2));
    EXPECT_EQ(cut.verdict, Verdict::Broken);
    EXPECT_NE(cut.reason, "");
  }
}

// `picture` with its first Huffman table's sixteen counts set to 255.
std::string withBogusHuffmanTable(const std::string& picture) {
  std::string p = picture;
  // The picture must have a Huffman table segment, since the result of find is used unchecked.
  const std::size_t dht = p.find("\xFF\xC4");
  // The counts start 5 bytes in: two of marker, two of length, one of table class and number.
  // Sixteen counts of 255 claim 4080 codes, far more than the 256 a table may have.
  for (std::size_t i = 0; i < 16; ++i) p[dht + 5 + i] = '\xFF';
  return p;
}

TEST(PictureVerifier, AFailedDecodingChangesNoOtherPicturesVerdict) {
  const std::string whole = encodePicture({160, 120, 11});
  const std::string progressive = encodePicture({160, 120, 12, true});
  struct Case {
    const char* name;
    std::string hostile;
  } cases[] = {
      {"bogus Huffman table", withBogusHuffmanTable(whole)},
      {"bogus Huffman table, progressive", withBogusHuffmanTable(progressive)},
      {"cut", fixtures::cutPicture(whole, 500)},
      {"no frame", whole.substr(0, 2) + whole.substr(whole.find("\xFF\xDA"))},
      {"only a start", "\xFF\xD8\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One verifier for the whole case: the broken picture goes first, and whatever its failure
    // left behind would show in the pictures after it.
    PictureVerifier verifier;
    const auto run = [&](const std::string& p) {
      return verifier.check(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    };
    EXPECT_EQ(run(c.hostile).verdict, Verdict::Broken);
    // Baseline, progressive, then baseline again, so that the decoder also has to change modes
    // after the failure and change back.
    for (const std::string* next : {&whole, &progressive, &whole}) {
      const Verification v = run(*next);
      EXPECT_EQ(v.verdict, Verdict::Whole) << v.reason;
    }
  }
}

// `picture` without its segments of marker `marker` (each FF, marker, length).
std::string withoutSegments(std::string picture, char marker) {
  const std::string head{'\xFF', marker};
  // Searching starts at 2, past the start marker, and ends at the first match beyond the scan
  // header, so entropy-coded data is never cut. The scan header is looked up anew each round
  // because every erase moves it.
  for (std::size_t at; (at = picture.find(head, 2)) != std::string::npos &&
                       at < picture.find("\xFF\xDA");) {
    // Big-endian length. The casts keep bytes of 0x80 and above from turning negative and spoiling
    // the result.
    const std::size_t length = static_cast<unsigned char>(picture[at + 2]) << 8 |
                               static_cast<unsigned char>(picture[at + 3]);
    // The length counts its own two bytes but not the marker, hence the 2: a stored length of 67
    // removes 69 bytes. The next search begins at the front again, so segments that follow
    // directly are found too.
    picture.erase(at, 2 + length);
  }
  return picture;
}

// What a decoder read for one picture (its tables, its scale) is never used
// for the next: a picture lacking its own tables is broken however many whole
// ones came before it.
TEST(PictureVerifier, APictureIsJudgedByItsOwnBytesAlone) {
  const std::string whole = encodePicture({160, 120, 13});
  const std::string lossless = encodePicture({64, 48, 14, false, false, 8, true});
  struct Case {
    const char* name;
    std::string picture;
  } cases[] = {
      {"no quantisation tables", withoutSegments(whole, '\xDB')},
      {"tables only", whole.substr(0, whole.find("\xFF\xC0")) + "\xFF\xD9"},
      {"lossless after lossy", lossless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict of a new verifier is the reference. Comparing against it, not against a fixed
    // verdict, lets the lossless case hold in builds that decode such pictures and in builds that
    // leave them Unchecked.
    const Verification alone = check(c.picture);
    PictureVerifier verifier;
    // Fills the verifier with tables and settings from lossy and lossless pictures, ending with
    // the very picture whose quantisation tables the first case lacks.
    for (const std::string* before : {&whole, &lossless, &whole}) {
      verifier.check(reinterpret_cast<const unsigned char*>(before->data()), before->size());
    }
    const Verification after =
        verifier.check(reinterpret_cast<const unsigned char*>(c.picture.data()), c.picture.size());
    EXPECT_EQ(after.verdict, alone.verdict);
    EXPECT_EQ(after.reason, alone.reason);
  }
  // The comparison above would also hold if both verdicts were wrong in the same way, so one of
  // them is pinned here.
  EXPECT_EQ(check(withoutSegments(whole, '\xDB')).verdict, Verdict::Broken);
}

// The smallest scale skips the inverse transform of whole blocks but still
// reads every entropy-coded bit: the verdicts must be those of a decoding at
// full size, damage in the last scan or in a progressive refinement too.
TEST(PictureVerifier, TheSmallestScaleGivesTheFullSizesVerdicts) {
  const std::string a = encodePicture({320, 240, 21});
  const std::string b = encodePicture({400, 300, 22});
  const std::string progressive = encodePicture({320, 240, 23, true});
  const auto flipped = [](std::string p, std::size_t from, unsigned char bits) {
    // Works on its own copy of the picture; `from` counts from the start of the first scan's data,
    // and `bits` is the mask of bits to flip.
    p[fixtures::firstScanData(p) + from] ^= static_cast<char>(bits);
    return p;
  };
  const std::string cases[] = {
      a,
      progressive,
      encodePicture({64, 64, 24, false, true}),
      encodePicture({7, 9, 25}),
      fixtures::cutPicture(a, 100),
      fixtures::cutPicture(a, a.size() - fixtures::firstScanData(a) - 300),
      fixtures::cutPicture(progressive, 2000),
      fixtures::cutPicture(progressive,
                           progressive.size() - fixtures::firstScanData(progressive) - 40),
      fixtures::splicedPicture(a, 3000, b, 5000),
      flipped(a, 1000, 0x24),
      flipped(a, 7, 0x80),
      flipped(progressive, 500, 0x11),
      withBogusHuffmanTable(a),
      fixtures::makeLaidOutPicture(fixtures::Layout::Baseline),
      fixtures::makeLaidOutPicture(fixtures::Layout::TwelveBit),
  };
  // Both verifiers are kept across all cases, so they meet the same pictures in the same order and
  // differ in scale alone.
  PictureVerifier smallest;
  PictureVerifier full(PictureVerifier::Scale::Full);
  int broken = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto* data = reinterpret_cast<const unsigned char*>(cases[i].data());
    const Verification small = smallest.check(data, cases[i].size());
    const Verification large = full.check(data, cases[i].size());
    // Only the verdicts must agree. The reasons are printed for a failure but may differ between
    // the scales.
    EXPECT_EQ(small.verdict, large.verdict) << small.reason << " / " << large.reason;
    broken += small.verdict == Verdict::Broken;
  }
  // The table holds damage that shows, not only pictures that pass.
  EXPECT_GE(broken, 8);
}

TEST(PictureVerifier, PicturesPastABoundAreUncheckedNamingIt) {
  // Small enough that no bound applies to it as it stands; the cases and the large picture below
  // each push one quantity up.
  const std::string small = encodePicture({32, 32, 13});
  struct Case {
    const char* name;
    std::string picture;
    const char* reason;  // "" for Whole
  } cases[] = {
      // A kilobyte whose header claims four gigapixels.
      {"huge claimed size", fixtures::withClaimedSize(small, 65500, 65500),
       "65500x65500, more than 16384x16384 pixels"},
      {"just within the pixels", fixtures::withClaimedSize(small, 16384, 16384), nullptr},
      // 1 + 63 scans of one component, and 1 + 3 * 63 * 2.
      {"64 scans", fixtures::manyScanPicture(64, 48, 1, 0), ""},
      {"379 scans", fixtures::manyScanPicture(64, 48, 3, 1), "379 scans, more than 100"},
      {"progressive, coefficients past the memory", fixtures::manyScanPicture(4500, 3500, 1, 0),
       "more than 24 MiB to decode"},
      {"progressive, coefficients within", fixtures::manyScanPicture(3000, 3000, 1, 0), ""},
  };
  // The reason field selects the expectation: null means the bounds let the picture through and
  // decoding finds it Broken, an empty text means Whole, and other text means Unchecked with
  // exactly that reason. 16384x16384 is itself still allowed. At two bytes a coefficient, one
  // component of 4500x3500 needs about 30 MiB and one of 3000x3000 about 17 MiB, on either side of
  // the 24 MiB bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verification v = check(c.picture);
    if (!c.reason) {
      // Decoded: a kilobyte cannot hold that many blocks.
      EXPECT_EQ(v.verdict, Verdict::Broken) << v.reason;
    } else if (*c.reason == '\0') {
      EXPECT_EQ(v.verdict, Verdict::Whole) << v.reason;
    } else {
      EXPECT_EQ(v.verdict, Verdict::Unchecked);
      EXPECT_EQ(v.reason, c.reason);
    }
  }
  // Bytes: a whole picture past the bound, with a comment segment of filler.
  std::string large = small.substr(0, 2);
  // Each round adds a comment segment of the greatest size: two bytes of marker and a length of
  // 65535, which includes its own two bytes and so leaves 65533 of filler. With a bound of 12 MiB,
  // that takes 192 rounds.
  while (large.size() <= PictureVerifier::kMaxPictureBytes) {
    large += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'x');
  }
  // The rest of the picture follows without its start marker, which `large` already begins with.
  // The result is still a proper picture, so only its size can keep it from being Whole.
  large += small.substr(2);
  const Verification v = check(large);
  EXPECT_EQ(v.verdict, Verdict::Unchecked);
  EXPECT_EQ(v.reason, "more than 12 MiB");
}

// Records what reaches the run, in order.
struct InnerHost final : ScanHost {
  std::vector<std::string> got;  // "number:offset" or "number:member:offset"
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t) override {
    got.push_back(std::to_string(number) + ":" + std::to_string(start));
  }
  void streamImageFound(const StreamPicture& p) override {
    // A stream picture has to arrive with its bytes even after waiting for its verdict.
    EXPECT_GT(p.bytes.size(), 0);
    got.push_back(std::to_string(p.number) + ":" + std::string(p.member) + ":" +
                  std::to_string(p.offset));
  }
  void incompleteFound(std::int64_t start) override {
    got.push_back("incomplete " + std::to_string(start));
  }
  // Progress and pumps are left out of the record, so the tests say nothing about where these fall
  // among the pictures.
  void progress(std::int64_t) override {}
  void pumpEvents() override {}
};

TEST(VerifyingHost, OnlyCleanPicturesGoOnNumberedInSourceOrderWhateverTheThreads) {
  // 120 pictures, every third cut, every seventh 12-bit, some from a stream;
  // after every eleventh an incomplete one, which keeps its place.
  const std::string whole = encodePicture({200, 150, 9});
  const std::string broken = fixtures::cutPicture(whole, 900);
  // A hierarchical picture is Unchecked in every build, which keeps the expected lists the same
  // whether or not 12-bit pictures can be decoded.
  const std::string twelve = fixtures::hierarchicalPicture();
  std::string source;
  std::vector<std::pair<std::int64_t, std::string>> pictures;
  for (int i = 0; i < 120; ++i) {
    // Divisibility by 7 is tested first, so 0, 21, 42 and so on are Unchecked and not Broken; the
    // expectations and counts below follow the same order.
    const std::string& p = i % 7 == 0 ? twelve : i % 3 == 0 ? broken : whole;
    pictures.push_back({static_cast<std::int64_t>(source.size()), p});
    source += p;
  }
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "s.bin", source);
  std::vector<std::string> expected;
  std::vector<std::string> expectedHeld;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::string where =
        (i % 5 == 0 ? "m.zip/p.jpg:" : "") + std::to_string(pictures[i].first);
    // An Unchecked picture appears in both lists: it is reported here and also goes on with a
    // number below.
    if (i % 7 == 0) expectedHeld.push_back("unchecked " + where);
    if (i % 7 != 0 && i % 3 == 0) {
      expectedHeld.push_back("broken " + where);
    } else {
      // Numbers count only the pictures that go on. Indices 0, 1 and 2 become 1, 2 and 3, index 3
      // is broken and takes none, and index 4 becomes 4.
      expected.push_back(std::to_string(++n) + ":" + where);
    }
    // Expected even where the picture before it is dropped, as at index 33.
    if (i % 11 == 0) expected.push_back("incomplete " + std::to_string(pictures[i].first + 1));
  }
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    InnerHost inner;
    std::vector<std::string> held;
    // A small in-flight limit makes the scan wait for decoding now and then.
    VerifyingHost host(
        inner, (dir / "s.bin").string(),
        [&](std::string_view member, std::int64_t offset, const Verification& v) {
          // `held` is filled without a lock and compared in order, so the host must make these
          // calls one at a time and in source order, whatever the number of threads.
          held.push_back((v.verdict == Verdict::Broken ? "broken " : "unchecked ") +
                         (member.empty() ? "" : std::string(member) + ":") +
                         std::to_string(offset));
        },
        threads, 40000);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const auto& [offset, bytes] = pictures[i];
      if (i % 5 == 0) {
        // The bytes are split after the tenth, so the verifier must see the two pieces joined. The
        // number given is the scan's own, i + 1, which the host is expected to replace.
        host.streamImageFound(
            {static_cast<std::int64_t>(i + 1),
             offset,
             "m.zip/p.jpg",
             {std::string_view(bytes).substr(0, 10), std::string_view(bytes).substr(10)}});
      } else {
        // Only place and length are handed over here; the bytes have to come from the source file
        // named to the host.
        host.imageFound(static_cast<std::int64_t>(i + 1), offset,
                        static_cast<std::int64_t>(bytes.size()));
      }
      if (i % 11 == 0) host.incompleteFound(offset + 1);
      host.progress(offset);
    }
    // Has to come before the comparisons: until then pictures may still be waiting for their
    // verdicts.
    host.finish();
    EXPECT_EQ(inner.got, expected);
    EXPECT_EQ(held, expectedHeld);
    // Of the 40 multiples of 3 below 120, the 6 multiples of 21 (0 to 105) are Unchecked instead,
    // leaving 34.
    EXPECT_EQ(host.broken(), 34);     // i % 3 == 0 but not i % 21 == 0
    EXPECT_EQ(host.unchecked(), 18);  // i % 7 == 0
  }
}

TEST(VerifyingHost, AStreamPicturePastTheByteBoundGoesOnUncheckedInItsPlace) {
  const std::string whole = encodePicture({64, 48, 31});
  // A whole picture of more than the bound: a comment segment of filler.
  std::string large = whole.substr(0, 2);
  while (large.size() <= PictureVerifier::kMaxPictureBytes) {
    large += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'x');
  }
  large += whole.substr(2);
  fixtures::TempDir dir;
  // The file holds just the small picture, for the imageFound call; the stream pictures exist only
  // in the calls that bring them.
  fixtures::writeFile(dir / "s.bin", whole);
  InnerHost inner;
  std::vector<std::string> held;
  VerifyingHost host(
      inner, (dir / "s.bin").string(),
      [&](std::string_view member, std::int64_t offset, const Verification& v) {
        held.push_back(std::string(member) + ":" + std::to_string(offset) + " " + v.reason);
      },
      2);
  const auto stream = [&](std::int64_t offset, const std::string& bytes) {
    // Every call says number 1, so the 1 to 4 expected below can only come from the host's own
    // counting.
    host.streamImageFound({1, offset, "m.zip/p", {bytes, {}}});
  };
  stream(0, whole);
  stream(100, large);
  host.imageFound(1, 0, static_cast<std::int64_t>(whole.size()));
  stream(200, whole);
  host.finish();
  // The large picture keeps second place although it needs no decoding and could be settled before
  // the first one.
  EXPECT_EQ(inner.got, (std::vector<std::string>{"1:m.zip/p:0", "2:m.zip/p:100", "3:0",
                                                  "4:m.zip/p:200"}));
  EXPECT_EQ(held, std::vector<std::string>{"m.zip/p:100 more than 12 MiB"});
  EXPECT_EQ(host.unchecked(), 1);
}

}  // namespace
}  // namespace mabrel
