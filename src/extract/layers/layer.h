// Layer: a way to look inside a stream, yielding the streams it holds.
//
// An archive's members, a base64 run decoded, a zlib stream inflated, a PDF's
// streams with their filters undone, a database's BLOBs, a compound file's
// streams, the files of a file-system image: each is a layer. A layer knows
// nothing of the run, of numbering or of the other layers. One walk
// (LayerWalk) offers every stream to every layer, descends into what they
// yield, counts what was unpacked against the unpack limit, stops at the
// depth limit with a note, and scans every stream for pictures, so each
// layer is small and is tested alone on fixtures its format's real tools
// made.
//
// There are two kinds, after how a layer recognises its own:
//
// - A Layer bids on a stream's first bytes (a zip's "PK\3\4", SQLite's
//   "SQLite format 3\0") and, when the walk picks it, opens the whole stream.
//   As libarchive's reader does, the walk asks every layer for its bid on
//   the same head and opens the stream with the highest bidder alone.
// - A StreamProbe finds what it opens anywhere inside a stream (a base64 run
//   in a mail, a zlib stream at some offset of a git pack): the walk feeds it
//   the stream's bytes as it reads them for the picture scan, so no stream is
//   read twice for it, and the probe writes what it decodes into sinks the
//   walk gives it; the walk descends into each once the stream is done.
//
// Names: each inner stream has a name relative to the stream it came from
// ("DCIM/a.jpg", "#3/photo.jpg", "obj 12", "@4096" for something found at an
// offset); the walk joins names with '/' into the path a picture's notes and
// listing show ("disk.img/DCIM/a.jpg").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract/byte_stream.h"
#include "extract/run_notes.h"

namespace mabrel {

// Bytes of a stream's beginning every bid sees (fewer only when the stream
// is shorter): enough for ISO 9660's signature at 32769.
inline constexpr std::size_t kLayerHeadBytes = 32774;

// Bids below this are guesses ("libarchive may know it"). The walk opens a
// stream inside on a firm bid only, since a stream it opens is not scanned
// as it is; the source, whose own bytes are scanned whatever a layer makes
// of them, is opened on any bid above 0.
inline constexpr int kFirmBid = 50;

// One stream as a layer opens it.
class LayerInput {
 public:
  virtual ~LayerInput() = default;
  // The stream from its first byte on, forward only. Call at most once, and
  // not together with file().
  virtual ByteStream& stream() = 0;
  // A file holding exactly the stream's bytes, for a layer that needs random
  // access (a database, a compound file, a file system): the source itself
  // when the stream is the source, else a temporary copy the walk makes in
  // the system's temporary folder within the unpack limit and removes after
  // the layer is done. Empty when no such file can be had (the limit, no
  // room): the walk has already noted why, and the layer yields nothing.
  virtual std::optional<std::string> file() = 0;
  // The stream's size in bytes where known, else -1.
  virtual std::int64_t size() const = 0;
  // The stream's name as the layer that yielded it gave it ("b.tar.gz",
  // "in/x.gz"); the source's file name for the source.
  virtual std::string name() const { return {}; }
  // True when file() gives the stream's own file, at no cost (the source):
  // a layer that can read either way takes the file then, the stream else.
  virtual bool hasFile() const { return false; }
};

// What a layer may ask of the walk while it opens a stream.
class LayerContext {
 public:
  virtual ~LayerContext() = default;
  // Counts `bytes` the layer decoded or decompressed against the unpack
  // limit. False once the limit is reached: the layer then stops yielding
  // (the walk has noted the limit).
  virtual bool unpacked(std::int64_t bytes) = 0;
  // Something the layer could not take: an encrypted or unreadable member, a
  // stop in damaged data. `member` is relative to the stream being opened
  // ("" for that stream itself); the walk makes it a full path.
  virtual void note(Note note) = 0;
  // Lets the front end breathe (progress, window events) during long work
  // that yields nothing for a while.
  virtual void pump() = 0;
  // How far the layer has read into its input, in the input's bytes (of
  // the file when it reads file()): for the source, the walk's progress.
  virtual void progress(std::int64_t consumed) { (void)consumed; }
};

class InnerVisitor {
 public:
  virtual ~InnerVisitor() = default;
  // One stream inside, from its first byte on, valid during the call; the
  // visitor need not read it to its end. `name` as described above; `size`
  // where the layer knows it, else -1.
  virtual void inner(const std::string& name, ByteStream& bytes, std::int64_t size) = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  // A short name for tests and measurements: "archive", "pdf", "sqlite".
  virtual std::string_view name() const = 0;
  // How sure the layer is that a stream beginning with `head` is of its kind:
  // 0 not at all, up to 100 for a signature that cannot be anything else.
  // Cheap: it looks only at `head`.
  virtual int bid(std::string_view head) const = 0;
  // Hands every stream inside `input` to `visitor`, in the order they lie.
  // Nothing inside fails the call: damage, encryption and limits become
  // notes, and what was read before them is still yielded. Throws only what
  // the visitor throws (and std::bad_alloc).
  virtual void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) = 0;
  // True for a layer whose names say more than the source's offsets: when it
  // opens the source itself, it opens it before the source's own scan, and a
  // picture that lies whole both in one of its streams and in the source's
  // own bytes (ByteStream::placeOf) is given once, under the stream's name.
  virtual bool namesWhatItHolds() const { return false; }
};

// Where a probe writes one stream it decodes; the walk keeps it (in memory
// while small, else in a temporary file) within the unpack limit.
class ProbeSink {
 public:
  virtual ~ProbeSink() = default;
  // Appends decoded bytes. False once the unpack limit is reached: the probe
  // stops writing to this sink (the walk has noted the limit).
  virtual bool write(std::string_view bytes) = 0;
};

// What a probe hands its finds to.
class ProbeTarget {
 public:
  virtual ~ProbeTarget() = default;
  // A new inner stream found at `offset` of the fed stream, named `name`;
  // the probe writes its bytes into the sink returned, which stays valid
  // until the probe's finish() returns. Null when the walk takes no more
  // (the limit): the probe drops that find.
  virtual ProbeSink* begin(const std::string& name, std::int64_t offset) = 0;
  // As LayerContext::note.
  virtual void note(Note note) = 0;
};

// Looks for its kind anywhere in one stream. Made fresh for each stream by
// its ProbeLayer; fed every byte of the stream once, in order.
class StreamProbe {
 public:
  virtual ~StreamProbe() = default;
  // The stream's next bytes, which begin at `offset` of the stream. The
  // probe keeps what it needs of them (a bounded amount).
  virtual void feed(std::int64_t offset, std::string_view bytes, ProbeTarget& target) = 0;
  // The stream has ended: the probe ends what it has open.
  virtual void finish(ProbeTarget& target) = 0;
};

class ProbeLayer {
 public:
  virtual ~ProbeLayer() = default;
  virtual std::string_view name() const = 0;
  virtual std::unique_ptr<StreamProbe> start() const = 0;
};

}  // namespace mabrel
