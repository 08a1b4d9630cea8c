// A layer or a probe driven alone, outside any walk: what it yields, what it
// notes and what it unpacks, collected as plain values for a test to compare.
//
// openLayer hands a Layer a file as the walk hands it the source (its path
// for file(), its bytes for stream()); feedProbe feeds a probe a stream's
// bytes in pieces of a chosen size, so a test can push the same input through
// every boundary. Inner streams are read to their end and kept whole, so
// fixtures stay small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extract/layers/layer.h"

namespace testing_support {

struct Yielded {
  std::string name;
  std::string bytes;
  std::int64_t offset = -1;  // probes: where in the fed stream it was found
  std::int64_t size = -1;    // layers: the size the layer announced
  friend bool operator==(const Yielded&, const Yielded&) = default;
};

// What a layer yields of `bytes` under `name`, announcing their size.
Yielded sized(std::string name, const std::string& bytes);

// `yields` by their names, for layers that give no order of their own.
std::vector<Yielded> sortedByName(std::vector<Yielded> yields);

struct LayerResult {
  std::vector<Yielded> inner;
  mabrel::Notes notes;
  std::int64_t unpacked = 0;  // as counted through LayerContext::unpacked / ProbeSink::write
  bool limitReached = false;
};

// Opens the file at `path` with `layer`. `limit`: bytes unpacked before
// unpacked() answers false (below 0: no limit). `asStream`: file() gives
// nothing, as for a nested stream past the limit.
LayerResult openLayer(mabrel::Layer& layer, const std::string& path, std::int64_t limit = -1,
                      bool asStream = false);

// Feeds `bytes` to a fresh probe of `layer` in pieces of `piece` bytes.
LayerResult feedProbe(const mabrel::ProbeLayer& layer, std::string_view bytes,
                      std::size_t piece = 65536, std::int64_t limit = -1);

}  // namespace testing_support
