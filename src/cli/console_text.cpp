#include "cli/console_text.h"

#include <cstddef>

#include "extract/note_text.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void appendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace

std::string escapeForConsole(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceLength(text.substr(at));
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      appendHex(out, lead);
      ++at;
      continue;
    }
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F; the
    // bidirectional formatting characters would turn the line around.
    if ((length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) ||
        bidiControlLength(text.substr(at)) == length) {
      for (std::size_t i = 0; i < length; ++i) {
        appendHex(out, static_cast<unsigned char>(text[at + i]));
      }
      at += length;
      continue;
    }
    if (length > 1 || (lead >= 0x20 && lead != 0x7F && (lead != '\\' || kSeparator == '\\'))) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (lead == '\\') {
      out += "\\\\";
    } else if (const char* escape = shortControlEscape(lead)) {
      out += escape;
    } else {
      appendHex(out, lead);
    }
    ++at;
  }
  return out;
}

std::size_t wholeSequencesLength(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return back < needed ? size - back : size;
  }
  return size;
}

}  // namespace mabrel
