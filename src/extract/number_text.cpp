/*
 * Turns integers and byte counts into short display texts; the functions share no state.
 */
#include "extract/number_text.h"

#include <cstdio>

namespace mabrel {

std::string fmt000(std::int64_t n) {
  // Work on the magnitude as unsigned so that the smallest int64 has one too.
  const bool negative = n < 0;
  // Unsigned subtraction wraps: -3 converts to 2^64 - 3, and 0 minus that is 3.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  // Padding comes before the sign, so -7 gives "-007".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

std::string strNum(std::int64_t n) { return n < 0 ? std::to_string(n) : " " + std::to_string(n); }

std::string humanSize(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // The bound keeps unit inside kUnits; beyond PiB only the number grows, as in "2048.0 PiB".
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

}  // namespace mabrel
