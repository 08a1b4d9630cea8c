// Fuzz target for the base64 probe: the input is fed whole and in pieces of
// 1 to 61 bytes (chosen by its first byte), and with a small unpack limit.
// It aborts when
//   - the pieces give other finds (names, offsets, bytes) than one piece;
//   - a find is not named "@OFFSET" by its offset, does not begin at a
//     "/9j/" or "_9j_" of the input, or its bytes do not begin FF D8 FF
//     and a marker code;
//   - more is kept than the limit allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/layers/base64_probe.h"
#include "testing/layer_harness.h"

namespace mabrel::fuzz {
namespace {

[[noreturn]] void fail(const char* what, std::int64_t a = 0) {
  std::fprintf(stderr, "base64 probe: %s (%lld)\n", what, static_cast<long long>(a));
  std::abort();
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = size ? data[0] % 61 + 1 : 1;
  const Base64ProbeLayer layer;
  const auto whole = testing_support::feedProbe(layer, input, input.size() + 1);
  const auto pieces = testing_support::feedProbe(layer, input, piece);
  if (whole.inner != pieces.inner) fuzz::fail("pieces differ from one piece", static_cast<std::int64_t>(piece));
  for (const auto& y : whole.inner) {
    if (y.name != "@" + std::to_string(y.offset)) fuzz::fail("name", y.offset);
    const std::string token = input.substr(static_cast<std::size_t>(y.offset), 4);
    if (token != "/9j/" && token != "_9j_") fuzz::fail("no token at the offset", y.offset);
    if (y.bytes.size() < 4 || y.bytes.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
        static_cast<unsigned char>(y.bytes[3]) < 0xC0) {
      fuzz::fail("not a JPEG start", y.offset);
    }
  }
  const auto limited = testing_support::feedProbe(layer, input, piece, 100);
  std::size_t kept = 0;
  for (const auto& y : limited.inner) kept += y.bytes.size();
  if (kept > 100) fuzz::fail("past the limit", static_cast<std::int64_t>(kept));
  return 0;
}
