// Text as mabrel-extract prints it.
//
// Names come from the file system and may hold almost any byte: a
// newline or a tab in a source's name would forge lines and fields of the
// listing, and an escape sequence would reach the terminal. So everything
// the command line prints from names goes through escapeForConsole, which
// writes such bytes the way C writes them in a string literal.
#pragma once

#include <string>
#include <string_view>

namespace mabrel {

// `text` with control characters (C0, DEL and the C1 range U+0080-U+009F),
// the bidirectional formatting characters (bidiControlLength: U+202E would
// show the rest of a line reversed), backslashes that are not the path
// separator and bytes that are not part of valid UTF-8 escaped C-style:
// "\n", "\t", "\r", "\a", "\b", "\f", "\v", "\\" and "\xHH" (two lower-case
// hex digits per byte, so U+009B is "\xc2\x9b" and U+202E "\xe2\x80\xae") for
// the rest. Text without such bytes comes back unchanged.
std::string escapeForConsole(std::string_view text);

// The length of `text` without a UTF-8 sequence cut off at its end: all of it
// unless its last bytes begin a character whose other bytes are still to come
// (text written in pieces is converted a whole character at a time).
std::size_t wholeSequencesLength(std::string_view text);

}  // namespace mabrel
