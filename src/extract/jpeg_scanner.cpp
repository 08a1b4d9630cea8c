#include "extract/jpeg_scanner.h"

#include <stdexcept>

namespace mabrel {

JpegPatterns buildPatterns() {
  return JpegPatterns{"JFIF", std::string("\xFF\xC0\x00\x11", 4), "\xFF\xD9"};
}

JpegScanner::JpegScanner(const JpegPatterns& patterns) : patterns_(patterns) {}

void JpegScanner::scan(const std::string&, std::int64_t, ScanHost&) {
  throw std::logic_error("JpegScanner::scan is not built yet");
}

}  // namespace mabrel
