// Fuzz target for FileSystemLayer: the input's bytes are a disk or card
// image, written to a scratch file and opened with a generous unpack limit
// and with a small one (chosen by the input's last byte). It aborts when a
// check of layer_checks.h fails. Sanitizers and libFuzzer catch the rest
// (crashes, leaks, hangs).
#include <cstdint>
#include <string>

#include "extract/layers/filesystem_layer.h"
#include "layer_checks.h"
#include "scratch_file.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  static const fixtures::TempDir folder;
  static const std::string path = (folder / "source.img").string();
  writeScratch(path, std::string(reinterpret_cast<const char*>(data), size));
  FileSystemLayer layer;
  const std::int64_t small = size > 0 ? 1 + data[size - 1] * 64 : 1;
  for (const std::int64_t limit : {std::int64_t{1} << 20, small}) {
    checkLayerResult("filesystem", testing_support::openLayer(layer, path, limit), limit,
                     256 * 1024);
  }
  return 0;
}
