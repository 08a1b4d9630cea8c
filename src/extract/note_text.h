// The words of a run's notes, shared by every front end.
//
// A run's notes (Note records, in the order they arose) become the lines a
// front end shows after its summary: the command line prints them, the window
// puts them in its final message before the destination. The lines come in a
// fixed order of their kinds, whatever the order of the notes:
//
//  " 2個は不完全なため作成しませんでした: 300, 4567"            (the source's own bytes)
//  " 2個は書庫の中で不完全なため作成しませんでした: a.zip/b.jpg:300, c.jpg:0"
//  " 1個は正しく復号できないため作成しませんでした: 4096"
//  " 1個は復号できない種類のため検査せずに作成しました: x.zip/y.jpg:0 (12-bit samples)"
//  " 暗号化されているため読めませんでした: secret.zip/a.jpg"
//  " 書庫の中の b.jpg を読めませんでした: ZIP decompression failed (-3)"
//  " 書庫の読み込みは b.jpg で止まりました: Damaged Zip archive"
//  " 入れ子が深すぎるため中を見ませんでした: a.zip/b.zip/c.zip"
//  " 展開したデータが上限の 1.0 GiB に達したため、書庫の中を見るのを打ち切りました"
//
// Places are "member:offset" inside a member and the plain offset in the
// source's own bytes; of the kinds told as a list, at most kNotesNamed are
// named and the rest counted (" ほか3個"). Member names and reasons may hold
// any bytes: each goes through the front end's `escape` on its own, so a name
// can neither forge a line nor turn one around. Every other character of a
// line is printable ASCII or Japanese text.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/run_notes.h"

namespace mabrel {

inline constexpr std::size_t kNotesNamed = 100;

// Makes a name or a reason safe to show; the identity shows them as they are.
using NoteEscape = std::function<std::string(std::string_view)>;

// The lines for `notes`, none when there are none. A note stands for
// `count` things of its kind, the first of them named.
std::vector<std::string> noteLines(const Notes& notes, const NoteEscape& escape);

// Notes as a run collects them: in order, in memory bounded whatever the
// source holds. Past kNotesNamed notes of a kind told as a list, the next
// ones only add to the count of the last one kept, which gives the same
// lines.
class NoteList {
 public:
  void add(Note note);
  const Notes& notes() const { return notes_; }
  Notes take();
  void clear() { *this = NoteList(); }

 private:
  Notes notes_;
  // Per listed kind (the source's own incomplete pictures apart from those
  // inside), the notes kept and the place of the last one.
  struct Kept {
    std::size_t count = 0;
    std::size_t last = 0;
  };
  std::array<Kept, 16> kept_{};
};

// The C escape of a control character that has a short one: \a \b \t \n \v
// \f \r; nullptr for any other byte, which a front end writes as \x and two
// hex digits.
const char* shortControlEscape(unsigned char byte);

// The length of the bidirectional formatting character that `text` begins
// with (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, in
// UTF-8), or 0: characters that turn the text around them, which front ends
// escape in names as they do controls.
std::size_t bidiControlLength(std::string_view text);

}  // namespace mabrel
