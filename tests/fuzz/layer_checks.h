// What every layer's fuzz target checks of a layer opened alone on the
// input (testing/layer_harness.h): each inner stream named and no longer
// than the size it was announced with, every byte handed out counted
// against the unpack limit, and the reading ended once the limit was
// reached (one refused piece past it at most).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testing/layer_harness.h"

namespace mabrel::fuzz {

[[noreturn]] inline void layerFailed(const char* layer, const char* what, std::int64_t a = 0,
                                     std::int64_t b = 0) {
  std::fprintf(stderr, "%s layer: %s (%lld, %lld)\n", layer, what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

inline void checkLayerResult(const char* layer, const testing_support::LayerResult& result,
                             std::int64_t limit, std::int64_t largestPiece) {
  std::int64_t yielded = 0;
  for (const auto& inner : result.inner) {
    const auto size = static_cast<std::int64_t>(inner.bytes.size());
    if (inner.name.empty()) layerFailed(layer, "an inner stream without a name");
    if (inner.size >= 0 && size > inner.size) {
      layerFailed(layer, "an inner stream longer than announced", size, inner.size);
    }
    yielded += size;
  }
  if (yielded > result.unpacked) layerFailed(layer, "bytes yielded uncounted", yielded, result.unpacked);
  if (limit >= 0 && result.unpacked > limit + largestPiece) {
    layerFailed(layer, "read on past the unpack limit", result.unpacked, limit);
  }
}

}  // namespace mabrel::fuzz
