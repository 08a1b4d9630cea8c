/*
 * Both streams pass their bytes straight into one list of pieces, tagged by stream, and replay
 * walks that list once and empties it.
 */
#include "cli/held_output.h"

namespace mabrel {

HeldOutput::HeldOutput()
    : outChannel_(*this, false),
      errChannel_(*this, true),
      outStream_(&outChannel_),
      errStream_(&errChannel_) {}

HeldOutput::Channel::int_type HeldOutput::Channel::overflow(int_type c) {
  // A call without a character stores nothing, yet must return something other than eof, which
  // would signal failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  owner_.append(isErr_, &byte, 1);
  return c;
}

std::streamsize HeldOutput::Channel::xsputn(const char* s, std::streamsize n) {
  owner_.append(isErr_, s, static_cast<std::size_t>(n));
  return n;
}

void HeldOutput::append(bool isErr, const char* s, std::size_t n) {
  // Successive writes to one stream share a piece: "a" and "b" to out, then "c" to err, make two
  // pieces, so replay flushes only where the stream changes.
  if (pieces_.empty() || pieces_.back().isErr != isErr) pieces_.push_back({isErr, {}});
  pieces_.back().text.append(s, n);
}

void HeldOutput::replay(std::ostream& out, std::ostream& err) {
  for (const Piece& piece : pieces_) {
    if (piece.isErr) {
      out.flush();
      err.write(piece.text.data(), static_cast<std::streamsize>(piece.text.size()));
      err.flush();
    } else {
      out.write(piece.text.data(), static_cast<std::streamsize>(piece.text.size()));
    }
  }
  pieces_.clear();
  pieces_.shrink_to_fit();
}

}  // namespace mabrel
