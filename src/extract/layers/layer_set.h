// The layers and probes this build has, for the full rule's walk.
#pragma once

#include "extract/layers/layer_walk.h"

namespace mabrel {

// Every layer and probe built in, in the order the walk asks them: a new
// one is one line in layer_set.cpp.
LayerSet buildLayerSet();

}  // namespace mabrel
