/*
 * Runs one extraction with WindowRun as its host, so the request for a source comes back to
 * chooseSource, which fills the shared ChoiceState from the picked file or asks the window. With
 * the full rule the object is also the run's observer, and finalMessage puts the notes ahead of
 * the destination. Names in those notes pass through escapeForWindow, which makes control
 * characters visible.
 */
#include "ui/window_run.h"

#include "extract/full_scan/full_scan.h"
#include "extract/note_text.h"

namespace mabrel {

std::string escapeForWindow(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
      if (const char* escape = shortControlEscape(byte)) {
        out += escape;
      } else {
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
      }
      ++at;
      continue;
    }
    // A C1 control (C2 80 to C2 9F) or a bidirectional formatting
    // character, by its code point.
    std::size_t length = bidiControlLength(text.substr(at));
    if (length == 0 && byte == 0xC2 && at + 1 < text.size() &&
        static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      length = 2;
    }
    if (length == 0) {
      // One byte at a time, so bytes that are not valid UTF-8 pass through unchanged.
      out += text[at++];
      continue;
    }
    // The lead byte gives its low 5 bits in a two-byte sequence, else 4, and each later byte 6: C2
    // 85 gives 2, then 0x85; E2 80 AE gives 2, 0x80, then 0x202E.
    unsigned code = length == 2 ? (byte & 0x1Fu) : (byte & 0x0Fu);
    for (std::size_t i = 1; i < length; ++i) {
      code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0x0F];
    at += length;
  }
  return out;
}

WindowRun::WindowRun(RunHost& window, ChoiceState& state, const JpegPatterns& patterns,
                     bool fullRule, const PickedSource* picked)
    : window_(window), state_(state), patterns_(patterns), fullRule_(fullRule), picked_(picked) {}

ExtractionRun::Outcome WindowRun::run() {
  RunOptions options;
  if (fullRule_) {
    options.scanRule = scanRuleFor(fullScanChoice(), patterns_);
    options.observer = this;
  }
  ExtractionRun extraction(state_, patterns_, options);
  extraction.run(*this);
  return extraction.outcome();
}

void WindowRun::chooseSource() {
  if (!picked_) {
    window_.chooseSource();
    return;
  }
  state_.jpPath = picked_->folder;
  state_.jpName = picked_->name;
  // The chooser's check box shows subfolder mode as aDir being set, which
  // after a run in that mode holds the last subfolder's name.
  state_.aDir = state_.aDir.empty() ? "" : "1";
}

std::string WindowRun::finalMessage(const RunSummary& summary) {
  std::string text;
  // Line ends are added after the escaping, so a newline inside a name stays within its line.
  for (const std::string& line : noteLines(summary.notes, escapeForWindow)) text += line + "\n";
  return text + destinationMessage(summary.destination);
}

}  // namespace mabrel
