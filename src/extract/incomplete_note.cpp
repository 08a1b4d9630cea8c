/*
 * Joins the total, the given offsets and a count of the remainder into one line.
 */
#include "extract/incomplete_note.h"

#include "extract/number_text.h"

namespace mabrel {

std::string incompleteNote(std::int64_t count, const std::vector<std::int64_t>& named) {
  std::string note = strNum(count) + "個は不完全なため作成しませんでした: ";
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) note += ", ";
    note += std::to_string(named[i]);
  }
  // Subtracted as signed, so a list longer than count gives a negative and no suffix.
  const auto unnamed = count - static_cast<std::int64_t>(named.size());
  if (unnamed > 0) note += " ほか" + std::to_string(unnamed) + "個";
  return note;
}

}  // namespace mabrel
