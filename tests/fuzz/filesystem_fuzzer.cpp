// Fuzz target for FileSystemLayer: the input's bytes are a disk or card
// image, written to a scratch file and opened with a generous unpack limit
// and with a small one (chosen by the input's last byte); then walked as the
// full rule walks a card, with the base64 probe: each file read, scanned and
// probed where the image says it lies (a file claimed large by probes of
// their own reading its pieces), then what lies outside the files. It aborts
// when a check of layer_checks.h fails, or when the walk unpacks past its
// limit, tells another count of pictures than it made, or leaves a
// temporary file. Sanitizers and libFuzzer catch the rest (crashes, leaks,
// hangs).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "extract/layers/base64_probe.h"
#include "extract/layers/filesystem_layer.h"
#include "extract/layers/layer_walk.h"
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

  struct Counting final : ScanHost {
    void imageFound(std::int64_t, std::int64_t, std::int64_t) override { ++pictures; }
    void streamImageFound(const StreamPicture&) override { ++pictures; }
    void progress(std::int64_t) override {}
    void pumpEvents() override {}
    std::int64_t pictures = 0;
  } host;
  static const fixtures::TempDir temporary;
  LayerSet layers;
  layers.layers.push_back(std::make_unique<FileSystemLayer>());
  layers.probes.push_back(std::make_unique<Base64ProbeLayer>());
  WalkLimits limits;
  limits.maxUnpacked = std::int64_t{4} << 20;
  limits.spoolMemory = 4096;
  limits.temporaryFolder = temporary.path().string();
  const WalkSummary walked =
      LayerWalk(layers, limits).run(path, static_cast<std::int64_t>(size), host, nullptr);
  if (walked.unpacked > limits.maxUnpacked) {
    layerFailed("filesystem", "walk unpacked past the limit", walked.unpacked);
  }
  if (host.pictures != walked.own.pictures + walked.innerPictures) {
    layerFailed("filesystem", "pictures told and counted differ", host.pictures,
                walked.own.pictures + walked.innerPictures);
  }
  if (!std::filesystem::is_empty(temporary.path())) {
    layerFailed("filesystem", "a temporary file stayed");
  }
  return 0;
}
