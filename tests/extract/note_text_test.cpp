// noteLines: the lines a run's notes give, in their order, with names as the
// front end's escape makes them and the rest counted past kNotesNamed; and
// NoteList, which keeps a run's notes bounded without changing the lines.
#include "extract/note_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mabrel {
namespace {

using Lines = std::vector<std::string>;
using Kind = Note::Kind;

// Hands each name and reason back unchanged, so the expected lines below show exactly the bytes
// the notes hold.
std::string asTheyAre(std::string_view text) { return std::string(text); }

Lines linesOf(const Notes& notes) { return noteLines(notes, asTheyAre); }

TEST(NoteText, NothingToTellGivesNoLine) { EXPECT_EQ(linesOf({}), Lines{}); }

// Incomplete notes split by name: the unnamed one (77) gets a line of its own, the two named ones
// share the line for pictures inside archives. Broken notes share one line either way. An empty
// name leaves just the offset, so the unnamed note at 4096 shows as "4096" and the named one at 0
// as "x.zip/b.jpg:0".
TEST(NoteText, EachKindHasItsLineInAFixedOrderWhateverTheOrderOfTheNotes) {
  const Notes notes = {{Kind::Unchecked, "", 900, 1, "12-bit samples"},
                       {Kind::Broken, "x.zip/b.jpg", 0},
                       {Kind::Incomplete, "a.zip/c.jpg", 300},
                       {Kind::Broken, "", 4096},
                       {Kind::Incomplete, "", 77},
                       {Kind::Incomplete, "d.jpg", 0}};
  EXPECT_EQ(linesOf(notes),
            (Lines{" 1個は不完全なため作成しませんでした: 77",
                   " 2個は書庫の中で不完全なため作成しませんでした: a.zip/c.jpg:300, d.jpg:0",
                   " 2個は正しく復号できないため作成しませんでした: x.zip/b.jpg:0, 4096",
                   " 1個は復号できない種類のため検査せずに作成しました: 900 (12-bit samples)"}));
}

// The escape is the front end's; every name and reason goes through it, and
// nothing else of a line does.
TEST(NoteText, NamesAndReasonsGoThroughTheEscapeOneByOne) {
  // A tab, a backslash, an escape character, a newline and a byte that is not valid UTF-8:
  // noteLines must pass them all on untouched, since making them printable is left to the escape.
  const Notes notes = {{Kind::Broken, "a\tb\\c\x1b[2J.jpg", 7},
                       {Kind::Unchecked, "\xff.jpg", 0, 1, "odd\nkind"},
                       {Kind::Unreadable, "bad\n.jpg", -1, 1, "why\n"}};
  EXPECT_EQ(linesOf(notes),
            (Lines{" 1個は正しく復号できないため作成しませんでした: a\tb\\c\x1b[2J.jpg:7",
                   " 1個は復号できない種類のため検査せずに作成しました: \xff.jpg:0 (odd\nkind)",
                   " 書庫の中の bad\n.jpg を読めませんでした: why\n"}));
  // The brackets mark what went through the escape: offsets, colons and the parentheses around a
  // reason must stay outside them.
  const auto bracketed = [](std::string_view text) { return "[" + std::string(text) + "]"; };
  EXPECT_EQ(noteLines(notes, bracketed),
            (Lines{" 1個は正しく復号できないため作成しませんでした: [a\tb\\c\x1b[2J.jpg]:7",
                   " 1個は復号できない種類のため検査せずに作成しました: [\xff.jpg]:0 ([odd\nkind])",
                   " 書庫の中の [bad\n.jpg] を読めませんでした: [why\n]"}));
}

TEST(NoteText, PastTheNamedOnesTheRestAreCounted) {
  Notes notes;
  // The expected texts hold only while kNotesNamed is 100: 103 notes are made, the last one named
  // is number 99 at offset 990, and 1000, 1010 and 1020 are merely counted.
  const auto count = static_cast<std::int64_t>(kNotesNamed) + 3;
  for (std::int64_t i = 0; i < count; ++i) notes.push_back({Kind::Broken, "", i * 10});
  const Lines lines = linesOf(notes);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the very start, so this compares the prefix without
  // searching the line.
  EXPECT_EQ(lines[0].rfind(" 103個は正しく復号できないため作成しませんでした: 0, 10, 20, ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(", 990 ほか3個").size()),
            ", 990 ほか3個");
}

TEST(NoteText, WhatTheArchivesLeftUnreadFollowsThePictures) {
  // For UnpackLimit the fourth field carries the limit in bytes: 3 << 29 is 1610612736, or 1.5
  // times 2^30, hence "1.5 GiB" in its line.
  const Notes notes = {{Kind::Encrypted, "secret.zip/a.jpg"},
                       {Kind::Unreadable, "bad.jpg", -1, 1, "ZIP decompression failed (-3)"},
                       {Kind::Stopped, "", -1, 1, "Unrecognized archive format"},
                       {Kind::DepthLimit, "a.zip/b.zip/c.zip"},
                       {Kind::Encrypted, "secret.zip/b.jpg"},
                       {Kind::Stopped, "inner.zip/b.jpg", -1, 1, "Damaged Zip archive"},
                       {Kind::UnpackLimit, "", -1, std::int64_t{3} << 29},
                       {Kind::Incomplete, "c.jpg", 2}};
  // The two Encrypted notes join in one line though others stand between them, while each Stopped
  // note keeps its own. A Stopped note without a name reads as stopped at the beginning.
  EXPECT_EQ(
      linesOf(notes),
      (Lines{" 1個は書庫の中で不完全なため作成しませんでした: c.jpg:2",
             " 暗号化されているため読めませんでした: secret.zip/a.jpg, secret.zip/b.jpg",
             " 書庫の中の bad.jpg を読めませんでした: ZIP decompression failed (-3)",
             " 書庫の読み込みは最初で止まりました: Unrecognized archive format",
             " 書庫の読み込みは inner.zip/b.jpg で止まりました: Damaged Zip archive",
             " 入れ子が深すぎるため中を見ませんでした: a.zip/b.zip/c.zip",
             " 展開したデータが上限の 1.5 GiB に達したため、書庫の中を見るのを打ち切りました"}));
}

TEST(NoteText, EncryptedMembersPastTheNamedOnesAreCounted) {
  Notes notes;
  for (std::size_t i = 0; i < kNotesNamed + 1; ++i) {
    notes.push_back({Kind::Encrypted, "m" + std::to_string(i)});
  }
  const Lines lines = linesOf(notes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" 暗号化されているため読めませんでした: m0, m1, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(", m99 ほか1個").size()),
            ", m99 ほか1個");
}

// A run keeps its notes in a NoteList: however many of a listed kind come,
// it keeps kNotesNamed of each and the lines stay what all of them give.
TEST(NoteText, ANoteListKeepsAFewOfEachListedKindAndTheSameLines) {
  // Five groups: unnamed Incomplete, named Incomplete, Broken and Encrypted get 5000 notes each,
  // Unreadable gets five (i = 0, 1000 to 4000). The two Incomplete groups are bounded apart
  // because they give separate lines, and Unreadable is kept in full, hence 4 * kNotesNamed + 5.
  Notes all;
  for (std::int64_t i = 0; i < 5000; ++i) {
    all.push_back({Kind::Incomplete, "", i});
    all.push_back({Kind::Incomplete, "m.jpg", i});
    all.push_back({Kind::Broken, "", i});
    all.push_back({Kind::Encrypted, "e" + std::to_string(i)});
    if (i % 1000 == 0) all.push_back({Kind::Unreadable, "u.jpg", -1, 1, std::to_string(i)});
  }
  NoteList list;
  for (const Note& note : all) list.add(note);
  EXPECT_EQ(list.notes().size(), 4 * kNotesNamed + 5);
  // Equal lines mean the totals survive as well: the kept notes alone must still tell of all 5000
  // in a group.
  EXPECT_EQ(linesOf(list.notes()), linesOf(all));
  EXPECT_EQ(linesOf(list.take()), linesOf(all));
  EXPECT_TRUE(list.notes().empty());
}

// The result is the length in UTF-8 bytes of a control standing at the start of the text, or 0:
// U+202E takes three bytes, U+061C two. U+2029, U+202F, U+2065 and U+206A lie just outside the
// ranges that count, a control after "a" is not at the start, and a sequence cut after two bytes
// gives 0.
TEST(NoteText, BidirectionalFormattingCharactersAreTold) {
  struct Case {
    const char* text;
    std::size_t length;
  };
  const Case cases[] = {
      {"\u202e.jpg", 3}, {"\u202a", 3},  {"\u2066", 3},   {"\u2069", 3}, {"\u200e", 3},
      {"\u200f", 3},     {"\u061c", 2},  {"\u2029", 0},   {"\u202f", 0}, {"\u2065", 0},
      {"\u206a", 0},     {"a\u202e", 0}, {"\xe2\x80", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bidiControlLength(c.text), c.length);
  }
}

}  // namespace
}  // namespace mabrel
