// The rule each ScanChoice gives: none (the run's patterns) when it asks for
// neither the walk nor verify, the walk's pictures, and with verify in the
// build every picture decoded first, the broken ones named in the notes.
// Archives and verify count only where they are built.
#include "extract/full_scan/full_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/note_text.h"
#include "extract/number_text.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

using fixtures::Frame;
using fixtures::picture;
using fixtures::randomBytes;
using testing::FoundRange;
using testing::ScanEvent;
using testing::ScanRecorder;

std::vector<std::int64_t> incompletes(const ScanRecorder& recorder) {
  std::vector<std::int64_t> out;
  for (const ScanEvent& e : recorder.events) {
    if (e.kind == ScanEvent::Incomplete) out.push_back(e.at);
  }
  return out;
}

// The rule's calls, and the notes it told beside them.
struct NoteRecorder final : ScanRecorder {
  void noteFound(const Note& note) override { notes.push_back(note); }
  std::vector<std::string> lines() const {
    return noteLines(notes, [](std::string_view text) { return std::string(text); });
  }
  Notes notes;
};

std::string offsets(const std::vector<FoundRange>& found) {
  std::string text;
  for (const FoundRange& f : found) text += (text.empty() ? "" : ", ") + std::to_string(f.start);
  return text;
}

TEST(FullScanChoice, AsksForEverythingTheBuildHas) {
  const ScanChoice choice = fullScanChoice();
  EXPECT_TRUE(choice.anyJpeg);
  EXPECT_EQ(choice.archives, kHaveArchives);
  EXPECT_EQ(choice.verify, kHaveVerify);
  EXPECT_EQ(choice.unpackLimit, -1);
}

// Generated pictures: whole to the walk and to the patterns, but their
// entropy data is noise, so none decodes cleanly.
class ScanRuleFor : public ::testing::Test {
 protected:
  ScanRuleFor() {
    bytes = randomBytes(2000, 1, true) + picture(2, Frame::Progressive) +
            randomBytes(1500, 3, true) + picture(4, Frame::Baseline) + randomBytes(1500, 5, true) +
            picture(6, Frame::Baseline).substr(0, 700) + randomBytes(1500, 7, true);
    fixtures::writeFile(path(), bytes);
    AnyJpegScanner().scan(path(), length(), walk);
    JpegScanner(patterns).scan(path(), length(), patterned);
  }
  std::string path() const { return fromPath(dir / "source.bin"); }
  std::int64_t length() const { return static_cast<std::int64_t>(bytes.size()); }

  fixtures::TempDir dir;
  std::string bytes;
  const JpegPatterns patterns = buildPatterns();
  ScanRecorder walk;
  ScanRecorder patterned;
};

TEST_F(ScanRuleFor, EachChoiceGivesItsRule) {
  ASSERT_EQ(walk.pictures().size(), 2u);
  ASSERT_EQ(incompletes(walk).size(), 1u);
  ASSERT_FALSE(patterned.pictures().empty());

  enum Expect {
    Patterns,      // no rule of its own: the run scans with its patterns
    Walk,          // the walk's pictures and incomplete ones
    Verified,      // the patterns' pictures, each held back as broken
    VerifiedWalk,  // the walk's, each held back, the incomplete one told
  };
  struct Case {
    const char* name;
    ScanChoice choice;
    Expect expect;
  };
  const Case cases[] = {
      {"nothing", {}, Patterns},
      {"the walk", {.anyJpeg = true}, Walk},
      {"the walk in archives", {.anyJpeg = true, .archives = true}, Walk},
      {"archives alone", {.archives = true}, kHaveArchives ? Walk : Patterns},
      {"verify alone", {.verify = true}, kHaveVerify ? Verified : Patterns},
      {"the walk, verified", {.anyJpeg = true, .verify = true}, kHaveVerify ? VerifiedWalk : Walk},
      {"everything", fullScanChoice(), kHaveVerify ? VerifiedWalk : Walk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRule rule = scanRuleFor(c.choice, patterns);
    if (c.expect == Patterns) {
      EXPECT_FALSE(rule);
      continue;
    }
    ASSERT_TRUE(rule);
    NoteRecorder got;
    rule(path(), length(), got);
    // The walk's promises of order hold through verification too.
    if (c.expect != Verified) {
      EXPECT_EQ(testing::scanOrderFault(got.events, length()), "");
    }
    switch (c.expect) {
      case Walk:
        EXPECT_EQ(got.pictures(), walk.pictures());
        EXPECT_EQ(incompletes(got), incompletes(walk));
        EXPECT_TRUE(got.notes.empty());
        break;
      case Verified:
        EXPECT_EQ(got.pictures(), std::vector<FoundRange>{});
        EXPECT_EQ(
            got.lines(),
            std::vector<std::string>{
                strNum(static_cast<std::int64_t>(patterned.pictures().size())) +
                "個は正しく復号できないため作成しませんでした: " + offsets(patterned.pictures())});
        break;
      case VerifiedWalk:
        EXPECT_EQ(got.pictures(), std::vector<FoundRange>{});
        EXPECT_EQ(incompletes(got), incompletes(walk));
        EXPECT_EQ(got.lines(),
                  std::vector<std::string>{" 2個は正しく復号できないため作成しませんでした: " +
                                           offsets(walk.pictures())});
        break;
      case Patterns:
        break;
    }
  }
}

}  // namespace
}  // namespace mabrel
