// Fuzz target for the zlib probe: the input is fed whole and in pieces of
// 1 to 61 bytes (chosen by its first byte), and with a small unpack limit.
// It aborts when
//   - the pieces give other finds or notes than one piece (in the order
//     they were kept, which the pieces may change: compared by offset),
//     unless the probe noted candidates given up (more than it inflates at
//     once);
//   - a find is not named "@OFFSET" by its offset, or its bytes are not
//     what zlib itself inflates from that offset up to its end or its first
//     error;
//   - more is kept than the limit allows.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/layers/zlib_probe.h"
#include "testing/layer_harness.h"

namespace mabrel::fuzz {
namespace {

[[noreturn]] void fail(const char* what, std::int64_t a = 0) {
  std::fprintf(stderr, "zlib probe: %s (%lld)\n", what, static_cast<long long>(a));
  std::abort();
}

// What zlib inflates from `at`, in one call over all the rest.
std::string inflatedAt(const std::string& input, std::size_t at) {
  z_stream z{};
  const bool gzip = static_cast<unsigned char>(input[at]) == 0x1F;
  if (inflateInit2(&z, gzip ? 31 : 15) != Z_OK) fail("inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + at));
  z.avail_in = static_cast<uInt>(input.size() - at);
  char block[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    const int status = inflate(&z, Z_NO_FLUSH);
    out.append(block, sizeof block - z.avail_out);
    if (status != Z_OK || z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return out;
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = size ? data[0] % 61 + 1 : 1;
  const ZlibProbeLayer layer;
  const auto whole = testing_support::feedProbe(layer, input, input.size() + 1);
  const auto pieces = testing_support::feedProbe(layer, input, piece);
  auto a = whole;
  auto b = pieces;
  for (auto* r : {&a, &b}) {
    std::sort(r->inner.begin(), r->inner.end(),
              [](const auto& x, const auto& y) { return x.offset < y.offset; });
    std::sort(r->notes.begin(), r->notes.end(),
              [](const auto& x, const auto& y) { return x.member < y.member; });
  }
  const auto gaveUp = [](const auto& r) {
    return std::any_of(r.notes.begin(), r.notes.end(), [](const Note& n) { return n.member.empty(); });
  };
  if (gaveUp(a) || gaveUp(b)) return 0;
  if (a.inner != b.inner) fuzz::fail("pieces differ from one piece", static_cast<std::int64_t>(piece));
  if (a.notes != b.notes) fuzz::fail("notes differ", static_cast<std::int64_t>(piece));
  for (const auto& y : whole.inner) {
    if (y.name != "@" + std::to_string(y.offset)) fuzz::fail("name", y.offset);
    if (y.bytes != fuzz::inflatedAt(input, static_cast<std::size_t>(y.offset))) {
      fuzz::fail("bytes differ from zlib's", y.offset);
    }
  }
  const auto limited = testing_support::feedProbe(layer, input, piece, 2000);
  std::size_t kept = 0;
  for (const auto& y : limited.inner) kept += y.bytes.size();
  if (kept > 2000) fuzz::fail("past the limit", static_cast<std::int64_t>(kept));
  return 0;
}
