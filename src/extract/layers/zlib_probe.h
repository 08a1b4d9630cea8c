// zlib and gzip streams at any offset of a stream, inflated: the objects of
// a git pack (each a zlib stream), a PDF's FlateDecode streams, a gzip
// member inside a disk image or any other file.
//
// Finds: a stream only where a valid header stands: zlib's (deflate, a
// window of at most 32 KiB, the header check, no preset dictionary) or
// gzip's (1F 8B 08, no reserved flag), whose first deflate block header is
// possible too (not the reserved type, a stored block's length and its
// complement agreeing, a dynamic block's code-length code complete). Each is
// inflated with zlib until its end or its first error, and what was inflated
// before an error is kept.
// Keeps: a stream whose output reaches 1 KiB (another layer may open it, or
// the walk's scan find pictures in it), or a shorter one holding FF D8 FF;
// the output of other candidates (false headers, which fail within a few
// bytes) is dropped unseen. A kept stream that stops at an error or is cut
// by the end of the fed stream gets a Stopped note with zlib's words.
// Names: "@OFFSET", the offset of the header's first byte in the fed stream;
// finds begin in the order they are kept, not always that of their offsets.
// Bounds: at most 8 candidates inflating at once (a new one takes the place
// of the one not yet kept with the least output, or is given up when all 8
// are kept; one Unreadable note counts those given up, after which finds may
// depend on how the stream was cut into pieces), each with zlib's 32 KiB
// window, and a candidate is
// dropped once it has taken 16 KiB of input without giving 1 KiB of output;
// 64 bytes carried between pieces (all a header check looks at). Kept
// output goes to the sink, which counts it against the unpack limit.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "extract/layers/layer.h"

namespace mabrel {

class ZlibProbeLayer final : public ProbeLayer {
 public:
  std::string_view name() const override { return "zlib"; }
  std::unique_ptr<StreamProbe> start() const override;
};

// The candidate search: the positions the probe checks for a header,
// those whose byte and the next could begin a zlib header (deflate, a
// window of at most 32 KiB, no preset dictionary, the header check) or a
// gzip member (1F 8B). The probe takes the widest search this processor
// runs; each gives the same positions (the tests hold every search this
// processor runs to the byte-at-a-time one).
enum class ZlibSearch {
  Bytes,
  Sse2,
  Avx2,
  Avx512,      // AVX-512BW: 64 positions to a step, through mask registers
  Avx512Vbmi,  // the same, FLG looked up with a byte permute
};

// The widest this processor runs (and this build has).
ZlibSearch widestZlibSearch();

// The candidates among positions [0, end) of data[0, size), end < size, in
// order, with `search` (at most widestZlibSearch()); nothing from `size` on
// is read.
std::vector<std::size_t> zlibCandidatesAt(ZlibSearch search, const unsigned char* data,
                                          std::size_t end, std::size_t size);

// Whether the first deflate block at data[0, size) (after a zlib header's
// two bytes) looks possible to the probe, from its first 62 bytes at most: not the reserved type, a stored block's length and its
// complement agreeing, a dynamic block's code-length code complete, a fixed
// block's first symbols (up to 48) without an error. Too few bytes to tell
// count as possible. For the tests, which hold it to a bit-at-a-time
// reading.
bool zlibFirstBlockPossible(const unsigned char* data, std::size_t size);

}  // namespace mabrel
