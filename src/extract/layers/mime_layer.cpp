/*
 * Reads a mail message, or an mbox file of many, line by line and hands each base64 or
 * quoted-printable body to the visitor as a decoded stream with a name. MimeLayer::bid() judges
 * the head by its header fields; MimeLayer::open() runs a Reader, which recurses through
 * multiparts and enclosed messages over one forward-only line source. A line that ends a body is
 * held and read again by the level it belongs to, with the stack of open boundaries telling which
 * that is. PartStream pulls its lines through the same Reader while the visitor reads, so parts
 * come strictly one after another. Once the context refuses more unpacked bytes, a shared stop
 * flag ends every level.
 */
#include "extract/layers/mime_layer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "extract/layers/base64_probe.h"

namespace mabrel {
namespace {

constexpr std::size_t kLineBuffer = 64 * 1024;
constexpr std::size_t kHeaderKept = 64 * 1024;
// Bounds the recursion of entity() and multipart(). A multipart nested deeper is treated as a
// plain part, and its inner delimiters are then ordinary text.
constexpr int kMaxDepth = 32;
constexpr int kPumpLines = 4096;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header field's name: printable characters other than ':' and space.
std::size_t fieldNameEnd(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':') ++i;
  // Needs at least one character and the colon right behind the name: "Subject: hi" gives 7, while
  // ": x", "Date : x" and an mbox "From " line give npos.
  return (i > 0 && i < line.size() && line[i] == ':') ? i : std::string_view::npos;
}

// --- Lines ------------------------------------------------------------------

// A stream's lines, ended by LF, CRLF or CR; a line longer than the buffer
// comes in pieces, each but the first with `start` false.
class Lines {
 public:
  struct Line {
    // Points into the buffer of Lines, so it holds only until a later next() has to fill. What
    // must last longer is copied, as headers() does.
    std::string_view text;
    bool start = true;
  };
  explicit Lines(ByteStream& stream) : stream_(stream), buffer_(kLineBuffer) {}

  // The next line, or false at the end of the stream.
  bool next(Line& line) {
    // A held line is given before any fill, so its text still stands in the buffer.
    if (held_) {
      held_ = false;
      line = last_;
      return true;
    }
    for (;;) {
      const char* const base = buffer_.data();
      const char* p = base + begin_;
      const auto available = static_cast<std::size_t>(end_ - begin_);
      const void* lf = std::memchr(p, '\n', available);
      const std::size_t lfAt = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p)
                                  : available;
      const void* cr = std::memchr(p, '\r', lfAt);
      std::size_t length = lfAt;
      std::size_t terminator = lf ? 1 : 0;
      if (cr) {
        length = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
        // A CR as the last byte at hand may be the first half of a CRLF. Taking it as a whole
        // terminator would turn the LF into an empty line, which headers() reads as the end of the
        // header block.
        if (length + 1 == available && !eof_ && (begin_ > 0 || end_ < buffer_.size())) {
          fill();  // whether LF follows is not known yet
          continue;
        }
        terminator = (length + 1 < available && p[length + 1] == '\n') ? 2 : 1;
      }
      if (terminator == 0) {
        // With no terminator in sight the line is read on until it ends, the stream ends or it
        // fills the whole buffer. Only in the last case is it given as a piece.
        if (!eof_ && available < buffer_.size()) {
          fill();
          continue;
        }
        if (available == 0) return false;  // the end
      }
      last_ = {std::string_view(p, length), !midLine_};
      // The next piece gets `start` false, so that text from the middle of a long line is not
      // taken for a delimiter, a "From " line or the empty line after a header. At the end of the
      // stream the last line counts as complete without a terminator.
      midLine_ = terminator == 0 && !eof_;
      begin_ += length + terminator;
      line = last_;
      return true;
    }
  }

  // Gives the line last returned again on the next call.
  void hold() { held_ = true; }

 private:
  // Moves what is left to the buffer's front and reads more behind it; false
  // at the end of the stream.
  bool fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) return false;
    const std::size_t got = stream_.read(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got;
    if (got == 0) eof_ = true;
    return got > 0;
  }

  ByteStream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool midLine_ = false;
  bool held_ = false;
  Line last_;
};

// --- Header fields and their parameters --------------------------------------

struct Headers {
  std::string type;         // "image/jpeg", lower case; "" when absent
  std::string encoding;     // "base64", "quoted-printable", lower case
  std::string disposition;  // the whole field, unfolded
  // Unlike `type`, this keeps its case, because boundaries are compared exactly and file names are
  // shown as written.
  std::string typeField;    // the whole Content-Type field, unfolded
  std::string location;     // Content-Location
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cannot fail, as each Latin-1 byte is the code point of the same number: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes. Below 0xC2 lie stray continuation
    // bytes and the overlong leads 0xC0 and 0xC1; from 0xF5 on the code point would pass U+10FFFF.
    // For 0xC3 0xA9 `extra` is 1 and the loop moves on by 2.
    const int extra = c < 0x80 ? 0 : c < 0xC2 ? -1 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF5 ? 3 : -1;
    if (extra < 0) return false;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Bytes in `charset` as UTF-8, or false for a charset not known here.
bool toUtf8(std::string_view charset, std::string_view bytes, std::string& out) {
  const std::string name = lowered(charset);
  // An empty name is what parameters() passes when a value names no charset. The bytes are then
  // accepted only if they are valid UTF-8.
  if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" || name.empty()) {
    if (!validUtf8(bytes)) return false;
    out.assign(bytes);
    return true;
  }
  if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1") {
    out = latin1ToUtf8(bytes);
    return true;
  }
  return false;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64Decoded(std::string_view s) {
  // The three extra bytes leave room for what finish() still writes behind the output of feed().
  // The string is then cut to the bytes really written.
  std::string out(Base64Run::maxOutput(s.size()) + 3, '\0');
  Base64Run run;
  const auto step = run.feed(s, out.data());
  std::size_t n = step.written;
  n += run.finish(out.data() + n);
  out.resize(n);
  return out;
}

// RFC 2047: "=?charset?B?...?=" and "=?charset?Q?...?=" words decoded, the
// space between two of them dropped. False when a word's charset is not
// known here.
bool decodeWords(std::string_view s, std::string& out) {
  out.clear();
  bool lastWasWord = false;
  std::string pendingSpace;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "=?") == 0) {
      const std::size_t q1 = s.find('?', i + 2);
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : s.find('?', q1 + 1);
      // The search starts behind the second '?', because a Q word may begin with an escape: in
      // "=?utf-8?Q?=2Ejpg?=" the "?=" before "2E" is not the end.
      const std::size_t close = q2 == std::string_view::npos ? q2 : s.find("?=", q2 + 1);
      // The encoding must be a single letter, so the second '?' stands two behind the first.
      // Anything else that starts with "=?" is copied as plain text.
      if (close != std::string_view::npos && q2 == q1 + 2) {
        std::string_view charset = s.substr(i + 2, q1 - i - 2);
        if (const std::size_t star = charset.find('*'); star != std::string_view::npos) {
          charset = charset.substr(0, star);  // RFC 2231's language
        }
        const char how = lower(s[q1 + 1]);
        const std::string_view text = s.substr(q2 + 1, close - q2 - 1);
        std::string raw;
        if (how == 'b') {
          raw = base64Decoded(text);
        } else if (how == 'q') {
          for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '_') {
              raw += ' ';
            } else if (text[k] == '=' && k + 2 < text.size() && hexValue(text[k + 1]) >= 0 &&
                       hexValue(text[k + 2]) >= 0) {
              raw += static_cast<char>(hexValue(text[k + 1]) * 16 + hexValue(text[k + 2]));
              k += 2;
            } else {
              raw += text[k];
            }
          }
        } else {
          return false;
        }
        std::string decoded;
        if (!toUtf8(charset, raw, decoded)) return false;
        // Space is held back until it is known what follows. Between a word and plain text it is
        // kept, between two words dropped: "=?utf-8?Q?a_b?= =?utf-8?Q?=2Ejpg?=" gives "a b.jpg".
        if (!lastWasWord) out += pendingSpace;
        pendingSpace.clear();
        out += decoded;
        lastWasWord = true;
        i = close + 2;
        continue;
      }
    }
    if (s[i] == ' ' || s[i] == '\t') {
      pendingSpace += s[i];
    } else {
      out += pendingSpace;
      pendingSpace.clear();
      out += s[i];
      lastWasWord = false;
    }
    ++i;
  }
  if (!lastWasWord) out += pendingSpace;
  return true;
}

// A field's parameters ("; name=value", quoted or not), with RFC 2231's
// continuations ("name*0", "name*1*") joined and "name*" values decoded
// from their charset. Names in lower case.
std::map<std::string, std::string> parameters(std::string_view field) {
  struct Piece {
    std::string value;
    bool encoded = false;
  };
  // Keyed by name and then by number, so pieces are joined in the order of their numbers even when
  // the field lists them in another.
  std::map<std::string, std::map<int, Piece>> pieces;
  std::map<std::string, std::string> plain;
  std::size_t i = field.find(';');
  while (i != std::string_view::npos && i < field.size()) {
    ++i;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    const std::size_t eq = field.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = lowered(trimmed(field.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < field.size() && (field[j] == ' ' || field[j] == '\t')) ++j;
    std::string value;
    if (j < field.size() && field[j] == '"') {
      for (++j; j < field.size() && field[j] != '"'; ++j) {
        // An escape only before a quote or a backslash: mailers write
        // Windows paths unescaped.
        if (field[j] == '\\' && j + 1 < field.size() && (field[j + 1] == '"' || field[j + 1] == '\\')) {
          ++j;
        }
        value += field[j];
      }
      // The next ';' is looked for only behind the closing quote, so a quoted value may hold
      // semicolons. With no closing quote `j` is at the field's end and the loop stops.
      i = field.find(';', j);
    } else {
      const std::size_t semi = field.find(';', j);
      value = std::string(trimmed(field.substr(j, semi == std::string_view::npos ? semi : semi - j)));
      i = semi;
    }
    bool encoded = false;
    // The trailing '*' is taken off before the number is looked for: "name*0*" becomes "name*0"
    // with `encoded` set, then "name" with index 0. "name*0*=utf-8''a%20; name*1=b.jpg" thus gives
    // "a b.jpg" under "name".
    if (!name.empty() && name.back() == '*') {
      encoded = true;
      name.pop_back();
    }
    int index = -1;
    if (const std::size_t star = name.find('*'); star != std::string::npos) {
      const std::string digits = name.substr(star + 1);
      // At most three digits, so std::stoi cannot overflow. With anything else behind the '*' the
      // name stays as it is.
      if (!digits.empty() && digits.size() < 4 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        index = std::stoi(digits);
        name = name.substr(0, star);
      }
    }
    if (index < 0 && !encoded) {
      plain[name] = value;
    } else {
      // A "name*" without a number counts as piece 0, the one whose charset is read.
      pieces[name][std::max(index, 0)] = {value, encoded};
    }
  }
  // Runs after all plain values are stored, so where a field gives both "name" and "name*" the
  // second wins.
  for (auto& [name, parts] : pieces) {
    std::string charset;
    std::string raw;
    bool first = true;
    for (auto& [index, piece] : parts) {
      std::string_view v = piece.value;
      if (piece.encoded) {
        // Only the first piece carries the charset, and it holds for the whole joined value. An
        // apostrophe in a later piece is part of the text.
        if (first) {
          // charset'language'text
          const std::size_t a = v.find('\'');
          const std::size_t b = a == std::string_view::npos ? a : v.find('\'', a + 1);
          if (b != std::string_view::npos) {
            charset = std::string(v.substr(0, a));
            v = v.substr(b + 1);
          }
        }
        raw += percentDecoded(v);
      } else {
        raw += v;
      }
      first = false;
    }
    std::string decoded;
    if (toUtf8(charset, raw, decoded)) {
      plain[name] = decoded;
    } else {
      plain.erase(name);  // a name this layer cannot spell: the part's number instead
      // The key holds a control character to keep it apart from ordinary parameter names.
      // partName() looks for it to tell a name that could not be decoded from one that was not
      // given.
      plain[name + "\x01unknown"] = "";
    }
  }
  return plain;
}

// A part's name as its fields give it, or "" for none.
std::string partName(const Headers& headers) {
  std::string raw;
  bool unknown = false;
  // The disposition's "filename" is asked before the type's "name", and the first value that is
  // not empty wins. An undecodable "filename" therefore does not stop a readable "name" from being
  // used.
  for (const auto& [field, key] : {std::pair{&headers.disposition, "filename"},
                                   std::pair{&headers.typeField, "name"}}) {
    auto params = parameters(*field);
    if (const auto it = params.find(key); it != params.end() && !it->second.empty()) {
      raw = it->second;
      break;
    }
    if (params.count(std::string(key) + "\x01unknown")) unknown = true;
  }
  // A name was given but cannot be spelled, so Content-Location is not tried and leaf() numbers
  // the part.
  if (raw.empty() && unknown) return {};
  if (raw.empty() && !headers.location.empty()) {
    std::string_view location = trimmed(headers.location);
    // Query and fragment go first, since they may hold slashes themselves: "img/b%20c.jpg?x=1/2"
    // becomes "img/b%20c.jpg" and then "b c.jpg". Without a slash, npos + 1 is 0 and the whole
    // text is taken.
    if (const std::size_t cut = location.find_first_of("?#"); cut != std::string_view::npos) {
      location = location.substr(0, cut);
    }
    raw = percentDecoded(location.substr(location.find_last_of('/') + 1));
    if (!validUtf8(raw)) raw.clear();
  }
  std::string name;
  if (!decodeWords(raw, name)) return {};
  // Done after all decoding, so that encoded separators are cut as well. The name becomes one
  // level of a path joined with '/', and a sender's folders must not add levels: "C:\photos\a.jpg"
  // becomes "a.jpg".
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  name = std::string(trimmed(name));
  if (name == "." || name == "..") return {};
  return name;
}

// --- The messages ------------------------------------------------------------

class Reader {
 public:
  Reader(ByteStream& stream, LayerContext& context, InnerVisitor& visitor)
      : lines_(stream), context_(context), visitor_(visitor) {}

  void run() {
    Lines::Line line;
    if (!lines_.next(line)) return;
    // The first line alone decides. In a single mail, a later line that starts with "From " is
    // ordinary text.
    mbox_ = line.start && line.text.substr(0, 5) == "From ";
    if (!mbox_) {
      // The line is already the first header field, so headers() must get it again. In an mbox the
      // "From " line is used up here instead.
      lines_.hold();
      entity(0);
      return;
    }
    // Each "From " line opens a message.
    while (!stopped_) {
      // Messages count from 1 and part numbers start again in each, as leaf() builds names such as
      // "#3/part 2" from the two.
      ++message_;
      leaf_ = 0;
      boundaries_.clear();
      entity(0);
      bool more = false;
      // When entity() stopped at the next message, its held "From " line comes back here and is
      // used up, so the next turn starts at that message's headers.
      while (!stopped_ && nextLine(line)) {
        if (isFromLine(line)) {
          more = true;
          break;
        }
      }
      if (!more) return;
    }
  }

 private:
  enum class End { None, Part, Close, Outer, From };

  bool isFromLine(const Lines::Line& line) const {
    return mbox_ && line.start && line.text.size() >= 5 && line.text.compare(0, 5, "From ") == 0;
  }

  // Whether `line` ends the body being read, and how: the delimiter of the
  // innermost multipart (Part), its closing one (Close), one of an outer
  // multipart (Outer), or the next message of an mbox (From).
  End ending(const Lines::Line& line) const {
    if (isFromLine(line)) return End::From;
    if (!line.start || line.text.size() < 2 || line.text[0] != '-' || line.text[1] != '-') {
      return End::None;
    }
    // Goes from the innermost multipart outwards. Because only blanks may follow a boundary, one
    // that is the start of another does not match by mistake: with "ab" inside "abc", the line
    // "--abc" leaves "c" for "ab" and goes on to the outer one.
    for (std::size_t k = boundaries_.size(); k-- > 0;) {
      const std::string& b = boundaries_[k];
      std::string_view rest = line.text.substr(2);
      if (rest.size() < b.size() || rest.compare(0, b.size(), b) != 0) continue;
      rest.remove_prefix(b.size());
      bool closing = false;
      if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
        closing = true;
        rest.remove_prefix(2);
      }
      if (!trimmed(rest).empty()) continue;
      // An outer multipart's closing delimiter is Outer too. Each level holds the line and pops
      // its boundary until the owner reads it as its own Part or Close.
      if (k + 1 != boundaries_.size()) return End::Outer;
      return closing ? End::Close : End::Part;
    }
    return End::None;
  }

  bool nextLine(Lines::Line& line) {
    // Counts lines of headers, skipped bodies and decoded parts alike, so the context gets its
    // turn every 4096 lines even while nothing is handed to the visitor.
    if (++linesSincePump_ >= kPumpLines) {
      linesSincePump_ = 0;
      context_.pump();
    }
    return lines_.next(line);
  }

  Headers headers() {
    Headers h;
    std::string field;
    std::size_t kept = 0;
    // Handles the field gathered so far. It can run only when the next field starts or the block
    // ends, because continuation lines may still follow. Of a repeated field the last one counts.
    const auto take = [&] {
      if (field.empty()) return;
      const std::size_t colon = fieldNameEnd(field);
      if (colon != std::string::npos) {
        const std::string name = lowered(std::string_view(field).substr(0, colon));
        const std::string value(trimmed(std::string_view(field).substr(colon + 1)));
        if (name == "content-type") {
          h.typeField = value;
          h.type = lowered(trimmed(value.substr(0, value.find(';'))));
        } else if (name == "content-transfer-encoding") {
          h.encoding = lowered(trimmed(value));
        } else if (name == "content-disposition") {
          h.disposition = value;
        } else if (name == "content-location") {
          h.location = value;
        }
      }
      field.clear();
    };
    Lines::Line line;
    while (nextLine(line)) {
      if (line.start && line.text.empty()) break;
      // A part may end inside its headers, with no empty line. The line is held so that the body
      // is found empty and the level above still sees the delimiter.
      if (ending(line) != End::None) {
        lines_.hold();
        break;
      }
      // front() is never called on empty text: an empty line with `start` set has left the loop
      // above, and for a later piece the first test already decides.
      const bool continued = !line.start || line.text.front() == ' ' || line.text.front() == '\t';
      if (!continued) take();
      // The limit covers the whole block. A line that does not fit is dropped, but reading goes on
      // to the end of the headers, so the body still starts at the right place.
      if (kept + line.text.size() <= kHeaderKept) {
        if (continued && line.start) field += ' ';
        field.append(line.text);
        kept += line.text.size();
      }
    }
    take();
    return h;
  }

  // Reads lines until one ends the body, which is held; false at the end of
  // the stream.
  bool skipBody() {
    Lines::Line line;
    while (nextLine(line)) {
      if (ending(line) != End::None) {
        lines_.hold();
        return true;
      }
    }
    return false;
  }

  void entity(int depth) {
    const Headers h = headers();
    if (h.type.compare(0, 10, "multipart/") == 0 && depth < kMaxDepth) {
      const auto params = parameters(h.typeField);
      const auto boundary = params.find("boundary");
      if (boundary != params.end() && !boundary->second.empty()) {
        multipart(boundary->second, depth);
        return;
      }
    }
    // An enclosed message is read in place, as its lines are this stream's own. An encoded one
    // must be decoded first and goes through leaf(), where the walk can offer the decoded stream
    // to the layers.
    if (h.type == "message/rfc822" && depth < kMaxDepth && h.encoding != "base64" &&
        h.encoding != "quoted-printable") {
      entity(depth + 1);
      return;
    }
    leaf(h);
  }

  void multipart(const std::string& boundary, int depth) {
    boundaries_.push_back(boundary);
    Lines::Line line;
    // The preamble is skipped; each delimiter opens a part.
    while (!stopped_ && nextLine(line)) {
      const End end = ending(line);
      if (end == End::Part) {
        entity(depth + 1);
      } else if (end == End::Close) {
        // The boundary is popped before the epilogue is skipped, so that only enclosing delimiters
        // or the next message can end it.
        boundaries_.pop_back();
        skipBody();  // the epilogue
        return;
      } else if (end == End::Outer || end == End::From) {
        // The line belongs to a level above. It is held and this boundary popped, so the caller
        // judges it against its own.
        lines_.hold();
        break;
      }
    }
    boundaries_.pop_back();
  }

  class PartStream;

  void leaf(const Headers& h);

  Lines lines_;
  LayerContext& context_;
  InnerVisitor& visitor_;
  bool mbox_ = false;
  bool stopped_ = false;
  int message_ = 0;
  int leaf_ = 0;
  int linesSincePump_ = 0;
  std::vector<std::string> boundaries_;
};


// One part's body decoded as the visitor reads it, up to the line that ends
// it (held for the reader).
class Reader::PartStream final : public ByteStream {
 public:
  PartStream(Reader& reader, bool base64) : reader_(reader), base64_(base64) {}

  std::size_t read(char* dst, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      if (at_ < decoded_.size()) {
        const std::size_t take = std::min(n - done, decoded_.size() - at_);
        std::memcpy(dst + done, decoded_.data() + at_, take);
        at_ += take;
        done += take;
        continue;
      }
      // refill() may succeed without giving bytes, for a blank line for example, so the loop asks
      // again. A short count thus means the body's end, not just a short line.
      if (ended_ || !refill()) break;
    }
    return done;
  }

  bool ended() const { return ended_; }

 private:
  // Decodes the next line; false at the body's end.
  bool refill() {
    decoded_.clear();
    at_ = 0;
    Lines::Line line;
    if (!reader_.nextLine(line)) return end(false);
    if (reader_.ending(line) != End::None) return end(true);
    if (base64_) {
      decoded_.resize(Base64Run::maxOutput(line.text.size()) + 3);
      std::size_t written = 0;
      std::string_view rest = line.text;
      // A line may hold several runs. When a run ends without taking a character, that character
      // is dropped, as it would end the next run too and the loop would not advance.
      while (!rest.empty()) {
        const auto step = run_.feed(rest, decoded_.data() + written);
        written += step.written;
        rest.remove_prefix(step.taken);
        if (run_.ended()) {
          // Padding within the body, or a character outside the alphabet:
          // skipped, and the body goes on as a new run.
          run_.reset();
          if (step.taken == 0 && !rest.empty()) rest.remove_prefix(1);
        }
      }
      decoded_.resize(written);
    } else {
      quotedPrintable(line);
    }
    // Bytes are counted before the visitor gets them. On refusal the line is thrown away and
    // `stopped_` makes the Reader's loops end, so no further part is opened.
    if (!decoded_.empty() && !reader_.context_.unpacked(static_cast<std::int64_t>(decoded_.size()))) {
      reader_.stopped_ = true;
      decoded_.clear();
      ended_ = true;
      return false;
    }
    return true;
  }

  void quotedPrintable(const Lines::Line& line) {
    // The break is written before the next line, not after its own, because the break in front of
    // a delimiter belongs to the delimiter. The lines "a=3D", "b=" and "c" give "a=", CRLF, "bc".
    // Pieces of one long line are joined without a break.
    if (line.start && pendingBreak_) decoded_ += "\r\n";
    std::string_view t = line.text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    bool soft = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '=') {
        decoded_ += t[i];
      } else if (i + 1 == t.size()) {
        soft = true;
      } else if (i + 2 < t.size() && hexValue(t[i + 1]) >= 0 && hexValue(t[i + 2]) >= 0) {
        decoded_ += static_cast<char>(hexValue(t[i + 1]) * 16 + hexValue(t[i + 2]));
        i += 2;
      } else {
        // A '=' without two hex digits behind it is kept as it stands, so damaged text loses
        // nothing.
        decoded_ += '=';
      }
    }
    pendingBreak_ = !soft;
  }

  bool end(bool held) {
    if (held) reader_.lines_.hold();
    if (base64_) {
      char last[3];
      const std::size_t n = run_.finish(last);
      decoded_.assign(last, n);
      at_ = 0;
      if (n > 0 && !reader_.context_.unpacked(static_cast<std::int64_t>(n))) {
        reader_.stopped_ = true;
        decoded_.clear();
      }
    }
    ended_ = true;
    // True when finish() gave last bytes. read() still hands these out, although `ended_` is
    // already set.
    return !decoded_.empty();
  }

  Reader& reader_;
  bool base64_;
  Base64Run run_;
  bool pendingBreak_ = false;
  bool ended_ = false;
  std::string decoded_;
  std::size_t at_ = 0;
};

void Reader::leaf(const Headers& h) {
  if (stopped_) return;
  // Counted before the encoding is looked at, so parts that are skipped have numbers too: an
  // unnamed image after a plain text part is "part 2".
  ++leaf_;
  const bool base64 = h.encoding == "base64";
  if (!base64 && h.encoding != "quoted-printable") {
    skipBody();
    return;
  }
  std::string name = partName(h);
  if (name.empty()) name = "part " + std::to_string(leaf_);
  if (mbox_) name = "#" + std::to_string(message_) + "/" + name;
  PartStream part(*this, base64);
  visitor_.inner(name, part, -1);
  // The visitor may stop reading early. The rest of the body is then skipped so that the caller's
  // next line is the one that ends it; a part read to its end has already held that line.
  if (!part.ended() && !stopped_) skipBody();
}

// Header fields that open a mail, and how sure each makes the bid.
struct KnownField {
  std::string_view name;
  int bid;
};
constexpr KnownField kOpeningFields[] = {
    {"mime-version", 85}, {"received", 85},     {"return-path", 80}, {"delivered-to", 80},
    {"x-mozilla-status", 80}, {"message-id", 60}, {"from", 50},      {"date", 50},
    {"subject", 50},      {"to", 40},           {"x-", 30},
};

}  // namespace

// Bids by the strongest field found, and bids 0 as soon as a complete line in the block is neither
// a field nor a continuation, which rules out most other data early. "To" alone reaches 40 and
// gives 0; with "Subject" it reaches 50 and bids that.
int MimeLayer::bid(std::string_view head) const {
  std::size_t at = 0;
  bool mbox = false;
  if (head.substr(0, 5) == "From ") {
    mbox = true;
    at = head.find('\n');
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  // The header block: every line a field or a folded continuation.
  int best = 0;
  bool multipart = false;
  int fields = 0;
  while (at < head.size()) {
    std::size_t eol = head.find('\n', at);
    // The cut line is not judged, as its colon may lie beyond the head. The fields before it still
    // count.
    if (eol == std::string_view::npos) break;  // the head ends inside a line
    std::string_view line = head.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = eol + 1;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields == 0) return 0;
      continue;
    }
    const std::size_t colon = fieldNameEnd(line);
    if (colon == std::string_view::npos) return 0;
    ++fields;
    const std::string name = lowered(line.substr(0, colon));
    for (const auto& known : kOpeningFields) {
      // An entry ending in '-' matches as a prefix, the others only in full: "x-mailer" gets the
      // 30 of "x-", while "received-spf" does not count as "received".
      if (name.compare(0, known.name.size(), known.name) == 0 &&
          (known.name.back() == '-' || name.size() == known.name.size())) {
        best = std::max(best, known.bid);
      }
    }
    if (name == "content-type" &&
        startsWithNoCase(trimmed(line.substr(colon + 1)), "multipart/")) {
      multipart = true;
    }
  }
  if (fields == 0) return 0;
  if (multipart) best = std::max(best, 85);
  // Comes after the test for fields, so a text that merely starts with "From " gets no bid without
  // a header field on the lines below.
  if (mbox) best = std::max(best, 90);
  return best >= 50 ? best : 0;
}

void MimeLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  Reader(input.stream(), context, visitor).run();
}

}  // namespace mabrel
