// Fuzz target for the PDF layer: the input is a file opened with libqpdf,
// without a limit and with a small one. It aborts when
//   - a stream is not named "obj N" or "obj N G" (G not 0);
//   - a stream's announced size is not its size;
//   - the limited run keeps more than the limit, or does not stop yielding
//     once the limit is reached.
// Sanitizers and libFuzzer catch the rest, in qpdf's work too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/layers/pdf_layer.h"
#include "scratch_file.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"

namespace mabrel::fuzz {
namespace {

[[noreturn]] void fail(const char* what, const std::string& name = {}) {
  std::fprintf(stderr, "PDF layer: %s (%s)\n", what, name.c_str());
  std::abort();
}

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  static const fixtures::TempDir dir;
  static const std::string scratch = (dir / "doc.pdf").string();
  fuzz::writeScratch(scratch, std::string(reinterpret_cast<const char*>(data), size));
  PdfLayer layer;
  const auto all = testing_support::openLayer(layer, scratch);
  for (const auto& y : all.inner) {
    if (y.name.compare(0, 4, "obj ") != 0) fuzz::fail("name", y.name);
    const std::string rest = y.name.substr(4);
    const std::size_t space = rest.find(' ');
    if (!fuzz::digits(rest.substr(0, space))) fuzz::fail("number", y.name);
    if (space != std::string::npos && (!fuzz::digits(rest.substr(space + 1)) || rest.substr(space + 1) == "0")) {
      fuzz::fail("generation", y.name);
    }
    if (y.size != static_cast<std::int64_t>(y.bytes.size())) fuzz::fail("size", y.name);
  }
  const auto limited = testing_support::openLayer(layer, scratch, 256);
  std::size_t kept = 0;
  for (const auto& y : limited.inner) kept += y.bytes.size();
  if (kept > 256) fuzz::fail("past the limit");
  if (limited.limitReached && limited.inner.size() > all.inner.size()) fuzz::fail("went on");
  return 0;
}
