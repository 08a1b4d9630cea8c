// The note that follows a run's summary when the rule found pictures it could
// not take whole, shared by the console and the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mabrel {

// How many incomplete pictures a note names by offset; the rest are counted.
inline constexpr std::size_t kIncompleteNoteNamed = 100;

// The note on `count` incomplete pictures, `named` holding the offsets of the
// first of them: " 2個は不完全なため作成しませんでした: 300, 4567", and when
// some are not named, " ほか98個" after the offsets.
std::string incompleteNote(std::int64_t count, const std::vector<std::int64_t>& named);

}  // namespace mabrel
