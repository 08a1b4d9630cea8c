// Number texts of the extraction run: the picture number in file names, the
// count in the closing status line and sizes as the notes and the command
// line's progress bar give them.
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

// A size in bytes, whole below 1 KiB and with one decimal in the largest unit
// of 1024 it reaches (up to PiB): "512 B", "1.5 KiB", "3.0 GiB".
std::string humanSize(double bytes);

}  // namespace mabrel
