// Fuzz target for the mail layer: the input is the stream (its bid taken on
// its head), opened from a scratch file, without a limit and with a small
// one. It aborts when
//   - a name is empty, holds a '/' other than after an mbox's "#N", or in
//     an mbox does not begin "#N/";
//   - the limited run yields other names than a prefix of the unlimited
//     one's, or keeps more than the limit and one line's bytes;
//   - the bid is outside 0-100.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/layers/mime_layer.h"
#include "scratch_file.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"

namespace mabrel::fuzz {
namespace {

[[noreturn]] void fail(const char* what, const std::string& name = {}) {
  std::fprintf(stderr, "mail layer: %s (%s)\n", what, name.c_str());
  std::abort();
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  static const fixtures::TempDir dir;
  static const std::string scratch = (dir / "mail.eml").string();
  const std::string input(reinterpret_cast<const char*>(data), size);
  MimeLayer layer;
  const int bid = layer.bid(std::string_view(input).substr(0, kLayerHeadBytes));
  if (bid < 0 || bid > 100) fuzz::fail("bid");
  fuzz::writeScratch(scratch, input);
  const auto all = testing_support::openLayer(layer, scratch);
  const bool mbox = input.compare(0, 5, "From ") == 0;
  for (const auto& y : all.inner) {
    std::string part = y.name;
    if (mbox) {
      const std::size_t slash = part.find('/');
      if (part.empty() || part[0] != '#' || slash == std::string::npos || slash < 2) {
        fuzz::fail("mbox name", y.name);
      }
      part = part.substr(slash + 1);
    }
    if (part.empty() || part.find('/') != std::string::npos) fuzz::fail("part name", y.name);
  }
  const auto limited = testing_support::openLayer(layer, scratch, 64);
  if (limited.inner.size() > all.inner.size()) fuzz::fail("more parts under the limit");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < limited.inner.size(); ++i) {
    if (limited.inner[i].name != all.inner[i].name) fuzz::fail("other names", limited.inner[i].name);
    kept += limited.inner[i].bytes.size();
  }
  if (kept > 64) fuzz::fail("past the limit");
  return 0;
}
