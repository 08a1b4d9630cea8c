/*
 * Turns what the checks and the archive reading report into Japanese summary lines. Findings about
 * single pictures are gathered as a count and a capped list of places, and become text only in
 * lines(), when the totals are known. What an ArchiveReport holds is worded at once and kept as
 * finished lines. lines() puts the picture findings first and can be called repeatedly, as it
 * changes nothing.
 */
#include "extract/full_scan/check_notes.h"

#include <algorithm>

#include "extract/number_text.h"

#ifdef MABREL_HAVE_ARCHIVES
#include "extract/archive/archive_reader.h"
#endif

namespace mabrel {
namespace {

std::string place(std::string_view member, std::int64_t offset) {
  return member.empty() ? std::to_string(offset)
                        : std::string(member) + ":" + std::to_string(offset);
}

// The count may exceed the names given; the rest becomes a closing number. With 100 names and a
// count of 103 the text ends in " ほか3個".
std::string listed(const std::vector<std::string>& names, std::int64_t count) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  const auto unnamed = count - static_cast<std::int64_t>(names.size());
  if (unnamed > 0) text += " ほか" + std::to_string(unnamed) + "個";
  return text;
}

}  // namespace

// The count goes on rising after the list is full, which is how listed() knows how many names were
// left out.
void CheckNotes::Named::add(std::string name) {
  ++count;
  if (names.size() < kNamed) names.push_back(std::move(name));
}

void CheckNotes::memberIncomplete(std::string_view member, std::int64_t offset) {
  incomplete_.add(place(member, offset));
}

void CheckNotes::broken(std::string_view member, std::int64_t offset) {
  broken_.add(place(member, offset));
}

void CheckNotes::unchecked(std::string_view member, std::int64_t offset, const std::string& kind) {
  unchecked_.add(place(member, offset) + " (" + kind + ")");
}

// Lines are appended, so a second report adds to the first until clear(). Without
// MABREL_HAVE_ARCHIVES the type is only declared, so the body must not touch the report.
void CheckNotes::archives([[maybe_unused]] const ArchiveReport& report) {
#ifdef MABREL_HAVE_ARCHIVES
  if (!report.encrypted.empty()) {
    // listed() writes out every name it gets, so the cap is applied here, while the full size is
    // passed as the count.
    const std::vector<std::string> named(
        report.encrypted.begin(), report.encrypted.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 report.encrypted.size(), kNamed)));
    archiveLines_.push_back("暗号化されているため読めませんでした: " +
                            listed(named, static_cast<std::int64_t>(report.encrypted.size())));
  }
  for (const auto& problem : report.unreadable) {
    archiveLines_.push_back("書庫の中の " + problem.member +
                            " を読めませんでした: " + problem.reason);
  }
  for (const auto& problem : report.stopped) {
    // An empty member means that reading stopped before a member could be named, so the line says
    // it stopped at the start.
    archiveLines_.push_back((problem.member.empty()
                                 ? std::string("書庫の読み込みは最初で止まりました: ")
                                 : "書庫の読み込みは " + problem.member + " で止まりました: ") +
                            problem.reason);
  }
  if (report.limitReached) {
    archiveLines_.push_back("展開したデータが上限の " +
                            humanSize(static_cast<double>(report.unpacked)) +
                            " に達したため、書庫の中を見るのを打ち切りました");
  }
#endif
}

// Must cover the same four sources as lines(), so that it is true exactly when lines() returns
// nothing.
bool CheckNotes::empty() const {
  return incomplete_.count == 0 && broken_.count == 0 && unchecked_.count == 0 &&
         archiveLines_.empty();
}

std::vector<std::string> CheckNotes::lines() const {
  std::vector<std::string> out;
  if (incomplete_.count > 0) {
    out.push_back(strNum(incomplete_.count) + "個は書庫の中で不完全なため作成しませんでした: " +
                  listed(incomplete_.names, incomplete_.count));
  }
  if (broken_.count > 0) {
    out.push_back(strNum(broken_.count) + "個は正しく復号できないため作成しませんでした: " +
                  listed(broken_.names, broken_.count));
  }
  if (unchecked_.count > 0) {
    out.push_back(strNum(unchecked_.count) + "個は復号できない種類のため検査せずに作成しました: " +
                  listed(unchecked_.names, unchecked_.count));
  }
  for (const std::string& line : archiveLines_) out.push_back(" " + line);
  return out;
}

}  // namespace mabrel
