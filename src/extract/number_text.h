// Number texts of the extraction run: the picture number in file names and the
// count in the closing status line.
#pragma once

#include <cstdint>
#include <string>

namespace mabrel {

// n in decimal with at least three digits, zero-padded: 1 -> "001", 42 -> "042",
// 1000 -> "1000". A negative n keeps its sign in front of the padded digits.
std::string fmt000(std::int64_t n);

// n in decimal with one leading space when it is zero or more, with a minus
// sign when it is negative: 5 -> " 5", 0 -> " 0", -3 -> "-3".
std::string strNum(std::int64_t n);

}  // namespace mabrel
