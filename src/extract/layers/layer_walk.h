// LayerWalk: the one place that looks inside a source, with every layer and
// probe the build has.
//
// The source's own bytes are scanned first with the segment walk, as
// AnyJpegScanner scans a file, and their pictures keep its numbers and
// offsets. Meanwhile every probe is fed the source's bytes on a thread of
// their own (each byte once, in order), and writes what it decodes into
// spools the walk keeps: in memory while they are small, else in a
// temporary file of the walk's own folder. Then every layer bids on the
// source's first kLayerHeadBytes and the highest bidder opens it. A layer
// that names what it holds (Layer::namesWhatItHolds: a file system's) opens
// the source before its own scan instead: its pictures come first, and the
// own scan leaves out each that lies whole at the same place in the source
// (a card's photo is named by its path, not by its offset in the image). Each stream inside (a layer's yield, a probe's find once its
// stream is done) is handled alike, one level deeper:
//
// - its first bytes are offered to every layer; on a firm bid (kFirmBid)
//   the highest bidder opens it, and what it yields goes on the same way;
// - else it is scanned for pictures as a forward-only stream while every
//   probe is fed its bytes (within the depth limit), and the probes' finds
//   follow it. A stream a layer opens is not scanned as it is, nor probed:
//   what it holds is what its layer yields.
//
// Pictures inside are numbered on after the source's own and handed to
// ScanHost::streamImageFound with their stream's path: the names of its
// levels joined with '/' ("a.zip/b.tar/c.jpg"). A picture inside that is
// byte for byte one of the source's own pictures (a zip's stored member), or
// one already found inside through another layer or probe, is left out.
//
// Limits, over the whole walk: at most maxDepth streams are opened one
// inside another (the source counted); a stream deeper that a layer would
// open is scanned as it is, with a DepthLimit note. Every byte a layer or a
// probe unpacks counts against maxUnpacked; when it is reached the look
// inside ends with an UnpackLimit note, keeping what was found. Memory stays
// bounded: the scan's blocks and history, the spools' memory, the layers'
// own buffers.
//
// Progress is told in the source's bytes: when a layer bids firmly on the
// source its own scan fills the first half of the range and what lies
// inside the second, by how far the source's layer has read it (its
// LayerContext::progress); otherwise the own scan fills the whole range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/layers/layer.h"

namespace mabrel {

// The layers and probes a walk uses, in the order they are asked.
struct LayerSet {
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<std::unique_ptr<ProbeLayer>> probes;
};

struct WalkLimits {
  static constexpr int kDefaultMaxDepth = 5;
  static constexpr std::size_t kDefaultSpoolMemory = std::size_t{4} << 20;
  // Bytes unpacked per source, by every layer and probe at every level;
  // below 0, the default: ten times the source's size, and at least 1 GiB.
  std::int64_t maxUnpacked = -1;
  // Streams opened one inside another, the source's own counted.
  int maxDepth = kDefaultMaxDepth;
  // Bytes of the probes' finds of one stream kept in memory; past it they
  // go to a temporary file.
  std::size_t spoolMemory = kDefaultSpoolMemory;
  // Where the walk makes its folder of temporary files (UTF-8); "" for the
  // system's temporary folder. The folder is made when first needed, for
  // the user alone, and removed with all it holds when the walk ends.
  std::string temporaryFolder = {};
};

// What one walk did.
struct WalkSummary {
  AnyJpegSummary own;             // the source's own bytes
  std::int64_t innerStreams = 0;  // streams inside scanned for pictures
  std::int64_t innerPictures = 0;
  std::int64_t innerIncomplete = 0;
  std::int64_t duplicates = 0;  // pictures inside left out as found already
  std::int64_t unpacked = 0;    // bytes unpacked, up to the limit
  bool limitReached = false;
  // The source's layer yielded a stream or told something: it was its kind.
  bool lookedInside = false;
};

class LayerWalk {
 public:
  using NoteFound = std::function<void(const Note& note)>;

  // `layers` is not owned and must outlive the walk.
  explicit LayerWalk(LayerSet& layers, WalkLimits limits = {},
                     std::size_t history = AnyJpegScanner::kDefaultHistory,
                     AnyJpegScanner scanner = AnyJpegScanner());

  // Walks the first `length` bytes of the file at `path` (UTF-8). The
  // source's own pictures and incomplete ones go to `host` as
  // AnyJpegScanner::scan gives them; everything inside as described above,
  // its notes (incomplete pictures inside, what the layers could not read,
  // the limits) to `noteFound`. Throws std::system_error when the source's
  // own bytes cannot be read; exceptions of the host propagate.
  WalkSummary run(const std::string& path, std::int64_t length, ScanHost& host,
                  const NoteFound& noteFound) const;

 private:
  LayerSet& layers_;
  WalkLimits limits_;
  std::size_t history_;
  AnyJpegScanner scanner_;
};

}  // namespace mabrel
