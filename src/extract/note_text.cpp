/*
 * Turns the notes a run collects into the Japanese lines a front end shows, and holds those notes
 * while the run goes on. NoteList::add stores them, folding the overflow of the listed kinds into
 * a note already kept; noteLines later sorts them into one bucket per kind and writes the buckets
 * out in a fixed order. The two halves share kNotesNamed and the same split of kinds, so a change
 * to either must be made in both. Two byte-level helpers serve front ends that escape names.
 */
#include "extract/note_text.h"

#include <cstdint>

#include "extract/number_text.h"

namespace mabrel {
namespace {

// The notes of one kind that are told as one list.
struct Listed {
  std::int64_t count = 0;
  std::vector<std::string> names;
  void add(std::string name, std::int64_t times) {
    // Counted even when the name is dropped, so the total stays true past the cap.
    count += times;
    if (names.size() < kNotesNamed) names.push_back(std::move(name));
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += names[i];
    }
    // A note may stand for several things but gives one name: notes with counts 1 and 4 give two
    // names and a count of 5, so the text ends in " ほか3個".
    const auto unnamed = count - static_cast<std::int64_t>(names.size());
    if (unnamed > 0) out += " ほか" + std::to_string(unnamed) + "個";
    return out;
  }
};

}  // namespace

std::vector<std::string> noteLines(const Notes& notes, const NoteEscape& escape) {
  const auto place = [&](const Note& note) {
    return note.member.empty() ? std::to_string(note.offset)
                               : escape(note.member) + ":" + std::to_string(note.offset);
  };
  Listed own;
  Listed inside;
  Listed broken;
  Listed unchecked;
  Listed encrypted;
  Listed deep;
  std::vector<std::string> unreadable;
  std::vector<std::string> stopped;
  std::vector<std::string> limit;
  for (const Note& note : notes) {
    switch (note.kind) {
      case Note::Kind::Incomplete:
        (note.member.empty() ? own : inside).add(place(note), note.count);
        break;
      case Note::Kind::Broken:
        broken.add(place(note), note.count);
        break;
      case Note::Kind::Unchecked:
        unchecked.add(place(note) + " (" + escape(note.reason) + ")", note.count);
        break;
      case Note::Kind::Encrypted:
        encrypted.add(escape(note.member), note.count);
        break;
      case Note::Kind::Unreadable:
        unreadable.push_back(" 書庫の中の " + escape(note.member) +
                             " を読めませんでした: " + escape(note.reason));
        break;
      case Note::Kind::Stopped:
        stopped.push_back((note.member.empty()
                               ? std::string(" 書庫の読み込みは最初で止まりました: ")
                               : " 書庫の読み込みは " + escape(note.member) + " で止まりました: ") +
                          escape(note.reason));
        break;
      case Note::Kind::DepthLimit:
        deep.add(escape(note.member), note.count);
        break;
      case Note::Kind::UnpackLimit:
        // Here count is a size in bytes, not a number of things, so it is never summed; the first
        // such note gives the line and later ones are ignored.
        if (limit.empty()) {
          limit.push_back(" 展開したデータが上限の " + humanSize(static_cast<double>(note.count)) +
                          " に達したため、書庫の中を見るのを打ち切りました");
        }
        break;
    }
  }
  std::vector<std::string> lines;
  const auto counted = [&](const Listed& listed, const char* words) {
    if (listed.count > 0) lines.push_back(strNum(listed.count) + words + listed.text());
  };
  counted(own, "個は不完全なため作成しませんでした: ");
  counted(inside, "個は書庫の中で不完全なため作成しませんでした: ");
  counted(broken, "個は正しく復号できないため作成しませんでした: ");
  counted(unchecked, "個は復号できない種類のため検査せずに作成しました: ");
  if (encrypted.count > 0)
    lines.push_back(" 暗号化されているため読めませんでした: " + encrypted.text());
  lines.insert(lines.end(), unreadable.begin(), unreadable.end());
  lines.insert(lines.end(), stopped.begin(), stopped.end());
  if (deep.count > 0) lines.push_back(" 入れ子が深すぎるため中を見ませんでした: " + deep.text());
  lines.insert(lines.end(), limit.begin(), limit.end());
  return lines;
}

namespace {

// The kinds told as a list, each with a place in NoteList's table; -1 for the others.
int listedKind(const Note& note) {
  switch (note.kind) {
    case Note::Kind::Incomplete:
      // Must split as noteLines does between own and inside: a folded count is told under the kept
      // note's member, so one shared slot would move counts to the wrong line.
      return note.member.empty() ? 0 : 1;
    case Note::Kind::Broken:
      return 2;
    case Note::Kind::Unchecked:
      return 3;
    case Note::Kind::Encrypted:
      return 4;
    case Note::Kind::DepthLimit:
      return 5;
    default:
      return -1;
  }
}

}  // namespace

void NoteList::add(Note note) {
  const int kind = listedKind(note);
  if (kind >= 0) {
    Kept& kept = kept_[static_cast<std::size_t>(kind)];
    if (kept.count >= kNotesNamed) {
      // With 250 Broken notes of count 1, the 100th ends with count 151; noteLines then names 100
      // and adds " ほか150個", as it would from all 250.
      notes_[kept.last].count += note.count;
      return;
    }
    ++kept.count;
    // Taken before the push, this is the index the note is about to get; it stays valid because
    // notes are only appended until clear().
    kept.last = notes_.size();
  }
  notes_.push_back(std::move(note));
}

Notes NoteList::take() {
  Notes out = std::move(notes_);
  // Resets kept_ along with the notes, since its indexes would otherwise point into the emptied
  // list.
  clear();
  return out;
}

const char* shortControlEscape(unsigned char byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

std::size_t bidiControlLength(std::string_view text) {
  // Plain char may be signed, and a negative value would never equal 0xD8 or 0xE2.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Tested before the three-byte minimum below, which would turn away a text of just these two
  // bytes.
  if (text.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return 2;  // U+061C
  if (text.size() < 3 || byte(0) != 0xE2) return 0;
  const unsigned second = byte(1);
  const unsigned third = byte(2);
  if (second == 0x80 && (third == 0x8E || third == 0x8F)) return 3;  // U+200E, U+200F
  // For example, E2 80 AE is U+202E.
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;    // U+202A-U+202E
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;    // U+2066-U+2069
  return 0;
}

}  // namespace mabrel
