#include "extract/layers/layer_set.h"

#include <memory>

#ifdef MABREL_HAVE_ARCHIVES
#include "extract/archive/archive_layer.h"
#endif

namespace mabrel {

LayerSet buildLayerSet() {
  LayerSet set;
#ifdef MABREL_HAVE_ARCHIVES
  set.layers.push_back(std::make_unique<ArchiveLayer>());
#endif
  return set;
}

}  // namespace mabrel
