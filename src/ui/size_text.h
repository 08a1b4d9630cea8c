// The size text that the chooser dialog shows after a picked file's name.
//
// Pure formatting, standard library only, so that it can be checked on its own.
#pragma once

#include <cstdint>
#include <string>

namespace mabrel {

// " ( " + n + "KB )", where n is (bytes + 1000) / 1000 rounded half up and
// grouped by thousands with commas: 0 -> " ( 1KB )", 2600 -> " ( 4KB )",
// 1234567 -> " ( 1,236KB )". Exact for every 64-bit length.
std::string sizeText(std::uint64_t bytes);

}  // namespace mabrel
