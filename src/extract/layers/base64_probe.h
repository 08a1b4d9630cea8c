// Base64 runs anywhere in a stream that decode to a JPEG start: pictures in
// data: URIs (HTML, SVG, CSS, JSON, XML), in the text of a mail or a saved
// web page, in any file that carries base64 without saying so.
//
// Finds: a run of the base64 alphabet that begins with "/9j/" (or "_9j_" in
// the URL-safe alphabet), which decodes to FF D8 FF, and whose fourth byte
// is a marker code (C0-FE), whatever stands before it. Both alphabets are
// taken ("+/" and "-_"), line breaks of any kind (CR, LF, CRLF) and spaces
// or tabs inside the run are skipped, and the run ends at its '=' padding, at
// the first other character, or at the stream's end (a run cut short gives
// what it decoded).
// Names: "@OFFSET", the offset of the run's first character in the fed
// stream.
// Bounds: one run open at a time (a JPEG start inside a run is part of that
// run's bytes, where the walk finds it); three characters carried between
// pieces and a 48 KiB output buffer, whatever the size of the run or of the
// pieces; decoded bytes go to the sink, which counts them against the
// unpack limit. Not taken: JSON's escaped "\/" and literal "\n" inside a run
// end it.
//
// Base64Run, the decoder, is shared with the mail layer: table-driven, four
// characters to three bytes with a single test per four characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "extract/layers/layer.h"

namespace mabrel {

// One base64 run decoded as it is fed, in pieces of any size.
class Base64Run {
 public:
  struct Step {
    std::size_t taken = 0;    // characters of the input consumed
    std::size_t written = 0;  // bytes decoded into the output
  };
  // Decodes `in` until the run ends, writing at most maxOutput(in.size())
  // bytes to `out`. Characters outside the alphabet end the run, except
  // spaces, tabs and line breaks (skipped); '=' padding ends it and is
  // taken. The character that ends a run otherwise is not taken.
  Step feed(std::string_view in, char* out);
  // At the end of the input: the bytes of a last, short group (two or three
  // characters give one or two bytes). Returns how many were written to out
  // (at most 2). Ends the run.
  std::size_t finish(char* out);
  bool ended() const { return ended_; }
  // Starts a new run.
  void reset() { *this = Base64Run(); }

  static constexpr std::size_t maxOutput(std::size_t characters) {
    return characters / 4 * 3 + 3;
  }

  // Decodes whole groups of four characters from `in` (quads of them) into
  // `out`, stopping before the first group holding a character outside the
  // alphabet. Returns how many groups were decoded.
  static std::size_t decodeQuads(const char* in, std::size_t quads, char* out);

 private:
  std::uint32_t bits_ = 0;
  int have_ = 0;  // characters in bits_
  bool ended_ = false;
};

class Base64ProbeLayer final : public ProbeLayer {
 public:
  std::string_view name() const override { return "base64"; }
  std::unique_ptr<StreamProbe> start() const override;
};

}  // namespace mabrel
