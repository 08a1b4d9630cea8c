// CheckNotes: the lines it gives, in their order, with names as they are and
// the rest counted past kNamed; the archive lines where archives are built.
#include "extract/full_scan/check_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef MABREL_HAVE_ARCHIVES
#include "extract/archive/archive_reader.h"
#endif

namespace mabrel {
namespace {

using Lines = std::vector<std::string>;

TEST(CheckNotes, NothingToTellGivesNoLine) {
  const CheckNotes notes;
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(notes.lines(), Lines{});
}

// The calls mix the kinds, yet the lines come as incomplete, broken, unchecked; within a line the
// order of the calls is kept. A note without a name shows its bare position, "4096", one with a
// name shows "x.zip/b.jpg:0".
TEST(CheckNotes, EachKindHasItsLineInAFixedOrderWhateverTheOrderOfTheCalls) {
  CheckNotes notes;
  notes.unchecked("", 900, "12-bit samples");
  notes.broken("x.zip/b.jpg", 0);
  notes.memberIncomplete("a.zip/c.jpg", 300);
  notes.broken("", 4096);
  notes.memberIncomplete("d.jpg", 0);
  EXPECT_FALSE(notes.empty());
  EXPECT_EQ(notes.lines(),
            (Lines{" 2個は書庫の中で不完全なため作成しませんでした: a.zip/c.jpg:300, d.jpg:0",
                   " 2個は正しく復号できないため作成しませんでした: x.zip/b.jpg:0, 4096",
                   " 1個は復号できない種類のため検査せずに作成しました: 900 (12-bit samples)"}));
  // Clearing must bring back the initial state, so that one object can serve several runs.
  notes.clear();
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(notes.lines(), Lines{});
}

// The window shows the names as they are; the console escapes the lines it
// prints, so nothing here may be escaped twice.
TEST(CheckNotes, NamesGoIntoTheLinesAsTheyAre) {
  CheckNotes notes;
  // Holds a tab, a backslash and an escape sequence; the name below has a byte that is not valid
  // UTF-8. All must come out byte for byte.
  notes.broken("a\tb\\c\x1b[2J.jpg", 7);
  notes.unchecked("\xff.jpg", 0, "odd\nkind");
  EXPECT_EQ(notes.lines(),
            (Lines{" 1個は正しく復号できないため作成しませんでした: a\tb\\c\x1b[2J.jpg:7",
                   " 1個は復号できない種類のため検査せずに作成しました: \xff.jpg:0 (odd\nkind)"}));
}

TEST(CheckNotes, PastTheNamedOnesTheRestAreCounted) {
  CheckNotes notes;
  // 103 notes at positions 0, 10, ... 1020. The first hundred are named, ending with 99 * 10 =
  // 990, and the other three are only counted; the count at the head of the line covers all 103.
  const std::int64_t count = CheckNotes::kNamed + 3;
  for (std::int64_t i = 0; i < count; ++i) notes.broken("", i * 10);
  const Lines lines = notes.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" 103個は正しく復号できないため作成しませんでした: 0, 10, 20, ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(", 990 ほか3個").size()),
            ", 990 ほか3個");
}

#ifdef MABREL_HAVE_ARCHIVES
TEST(CheckNotes, WhatTheArchivesLeftUnreadFollowsThePictures) {
  ArchiveReport report;
  report.encrypted = {"secret.zip/a.jpg", "secret.zip/b.jpg"};
  report.unreadable = {{"bad.jpg", "ZIP decompression failed (-3)"}};
  // An empty name means that reading stopped at the very start, which has its own wording;
  // otherwise the line names the member.
  report.stopped = {{"", "Unrecognized archive format"},
                    {"inner.zip/b.jpg", "Damaged Zip archive"}};
  report.limitReached = true;
  // 3 * 2^29 = 1610612736 bytes, which is 1.5 * 2^30 and so prints as 1.5 GiB.
  report.unpacked = std::int64_t{3} << 29;
  CheckNotes notes;
  // Handed over before the picture note, yet its lines must come after it.
  notes.archives(report);
  notes.memberIncomplete("c.jpg", 2);
  EXPECT_EQ(
      notes.lines(),
      (Lines{" 1個は書庫の中で不完全なため作成しませんでした: c.jpg:2",
             " 暗号化されているため読めませんでした: secret.zip/a.jpg, secret.zip/b.jpg",
             " 書庫の中の bad.jpg を読めませんでした: ZIP decompression failed (-3)",
             " 書庫の読み込みは最初で止まりました: Unrecognized archive format",
             " 書庫の読み込みは inner.zip/b.jpg で止まりました: Damaged Zip archive",
             " 展開したデータが上限の 1.5 GiB に達したため、書庫の中を見るのを打ち切りました"}));
}

TEST(CheckNotes, EncryptedMembersPastTheNamedOnesAreCounted) {
  ArchiveReport report;
  // 101 members, m0 to m100: m99 is the last one named and m100 is the one counted.
  for (std::size_t i = 0; i < CheckNotes::kNamed + 1; ++i) {
    report.encrypted.push_back("m" + std::to_string(i));
  }
  CheckNotes notes;
  notes.archives(report);
  const Lines lines = notes.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" 暗号化されているため読めませんでした: m0, m1, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(", m99 ほか1個").size()),
            ", m99 ほか1個");
}

// The totals of members and unpacked bytes are no news by themselves; the amount is mentioned when
// limitReached is set.
TEST(CheckNotes, AnArchiveReadToTheEndTellsNothing) {
  ArchiveReport report;
  report.members = 4;
  report.unpacked = 5000;
  CheckNotes notes;
  notes.archives(report);
  EXPECT_TRUE(notes.empty());
}
#endif

}  // namespace
}  // namespace mabrel
