// Fuzz target for SqliteLayer: the input's bytes are a database, written to a
// scratch folder of its own and opened with a generous unpack limit and with
// a small one (chosen by the input's last byte). It aborts when a check of
// layer_checks.h fails, when it gives and notes more BLOBs than the file
// holds, or when opening the database left anything in its folder (a
// journal, a -wal or -shm) or changed the file. Sanitizers and libFuzzer
// catch the rest (crashes, leaks, hangs).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "extract/layers/sqlite_layer.h"
#include "layer_checks.h"
#include "scratch_file.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  static const fixtures::TempDir folder;
  static const std::string path = (folder / "source.db").string();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  writeScratch(path, bytes);
  SqliteLayer layer;
  const std::int64_t small = size > 0 ? 1 + data[size - 1] * 64 : 1;
  for (const std::int64_t limit : {std::int64_t{1} << 20, small}) {
    const auto result = testing_support::openLayer(layer, path, limit);
    // The largest piece: what the harness reads at once (64 KiB), or a BLOB
    // of a table WITHOUT ROWID, counted whole (no longer than the file).
    checkLayerResult("sqlite", result, limit, std::max<std::int64_t>(65536, static_cast<std::int64_t>(size)));
    // Each BLOB given or noted takes at least its type's byte of the file:
    // more of them are a damaged tree's pages met again and again, which
    // the layer stops at.
    const auto told = static_cast<std::int64_t>(result.inner.size() + result.notes.size());
    if (told > static_cast<std::int64_t>(64 + size)) {
      layerFailed("sqlite", "more BLOBs given and noted than the file holds", told,
                  static_cast<std::int64_t>(size));
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path() != path) layerFailed("sqlite", "a file left beside the database");
  }
  if (fixtures::readFile(path) != bytes) layerFailed("sqlite", "the database changed");
  return 0;
}
