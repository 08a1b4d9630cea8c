#include "ui/size_text.h"

namespace mabrel {

std::string sizeText(std::uint64_t bytes) {
  // (bytes + 1000) / 1000 = bytes / 1000 + 1; splitting the division keeps the
  // sum from overflowing for lengths near the 64-bit limit.
  const std::uint64_t kilobytes = bytes / 1000 + 1 + (bytes % 1000 >= 500 ? 1 : 0);

  const std::string digits = std::to_string(kilobytes);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return " ( " + grouped + "KB )";
}

}  // namespace mabrel
