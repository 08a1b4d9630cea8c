// Fuzz target for PictureVerifier over a sequence of pictures: the input is
// split at every "<next>" into pictures, which one verifier checks in turn.
// It aborts when a picture's verdict or reason differs from that of a fresh
// verifier checking it alone: a picture that failed (a bogus Huffman table, a
// cut scan, a header that claims too much) must change nothing for the ones
// after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extract/verify/picture_verifier.h"

namespace mabrel::fuzz {
namespace {

constexpr std::string_view kNext = "<next>";

Verification checked(PictureVerifier& verifier, std::string_view picture) {
  return verifier.check(reinterpret_cast<const unsigned char*>(picture.data()), picture.size());
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  PictureVerifier sequence;
  for (int index = 0;; ++index) {
    const std::size_t end = input.find(kNext);
    const std::string_view picture = input.substr(0, end);
    const Verification got = checked(sequence, picture);
    PictureVerifier fresh;
    const Verification alone = checked(fresh, picture);
    if (got.verdict != alone.verdict || got.reason != alone.reason) {
      std::fprintf(stderr, "PictureVerifier: picture %d: \"%s\" after the others, \"%s\" alone\n",
                   index, got.reason.c_str(), alone.reason.c_str());
      std::abort();
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kNext.size());
  }
  return 0;
}
