// ArchiveLayer: the archives and compressed streams libarchive reads, as a
// layer of the walk (LayerWalk).
//
// It opens one level, through ArchiveReader: the source by its file (so
// libarchive may seek, as a zip's central directory wants), a stream inside
// forward only, as a member's archive has always been read. Each regular
// member is yielded under its name in the archive (a compressed stream's one
// member under its stream's name without the compression's suffix); the
// walk opens the archives among them in turn, to its depth limit. What
// ArchiveReader could not read (encrypted members, members whose data fails,
// where the reading stopped) becomes notes as the reading passes it, so they
// come in the order they arose, and every byte decompressed counts against
// the walk's unpack limit, which ends the reading at once.
//
// The bid: sure (100) for the signatures looksLikeArchive knows, unless
// libarchive reads the head as nothing but its own bytes (a signature by
// chance); a guess (1) for anything else, since on the source libarchive may
// know formats without one at their start (a self-extracting zip, a warc
// file).
#pragma once

#include <string_view>

#include "extract/layers/layer.h"

namespace mabrel {

class ArchiveLayer final : public Layer {
 public:
  std::string_view name() const override { return "archive"; }
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
};

}  // namespace mabrel
