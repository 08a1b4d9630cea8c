// The layers and probes this build has, for the full rule's walk.
#pragma once

#include <string_view>
#include <vector>

#include "extract/layers/layer_walk.h"

namespace mabrel {

// Every layer and probe built in, in the order the walk asks them: a new
// one is one line in layer_set.cpp.
LayerSet buildLayerSet();

// A kind of container the full rule looks into where its library is built,
// and that this build leaves out: what it is and the library it lacks, in
// English and in Japanese, for --help.
struct LayerLeftOut {
  std::string_view kind[2];
  std::string_view library;
};

// The kinds this build leaves out (none on Linux with every library found).
std::vector<LayerLeftOut> layersLeftOut();

}  // namespace mabrel
