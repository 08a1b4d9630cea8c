// Reading and writing Mabrel.ini; see settings_file.h for the format and the contracts.
//
// The reader is a small state machine over the file's bytes rather than a stream extractor, so
// that quoted commas, doubled quotes and the three kinds of line end are handled the same on
// every platform and nothing depends on the locale.
#include "settings/settings_file.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/ansi_text.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/windows_roots.h"
#include "settings/kept_file.h"

namespace mabrel {
namespace {

// A settings file holds one short line; anything longer is not ours, and reading it whole
// could exhaust memory. 1 MiB leaves room for the longest paths any platform accepts.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct StoredItems {
  std::string first;
  std::string second;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Reads one item starting at pos and leaves pos on the comma, line end or end of text that
// follows it. Returns nothing for a quoted item whose closing quote never comes.
std::optional<std::string> readItem(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  std::string item;
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    for (;;) {
      if (pos >= text.size()) return std::nullopt;
      const char c = text[pos++];
      if (c != '"') {
        item += c;
      } else if (pos < text.size() && text[pos] == '"') {
        item += '"';
        ++pos;
      } else {
        break;
      }
    }
    while (pos < text.size() && text[pos] != ',' && !isLineEnd(text[pos])) ++pos;
    return item;
  }
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] != ',' && !isLineEnd(text[pos])) ++pos;
  std::size_t end = pos;
  while (end > start && isBlank(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// The first two items of the first line, or nothing when the line holds fewer or is damaged.
std::optional<StoredItems> parseSettings(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::size_t pos = 0;
  std::optional<std::string> first = readItem(text, pos);
  if (!first || pos >= text.size() || text[pos] != ',') return std::nullopt;
  ++pos;
  std::optional<std::string> second = readItem(text, pos);
  if (!second) return std::nullopt;
  return StoredItems{std::move(*first), std::move(*second)};
}

// The destination named by the stored item as it is looked for, with the platform's own
// separators; nothing when the item cannot name a file here.
std::optional<std::filesystem::path> destinationPath(const std::string& myPath,
                                                     const std::string& stored) {
  // The file system would see a name with a NUL byte as the shorter name before it.
  if (stored.empty() || stored.find('\0') != std::string::npos) return std::nullopt;
  try {
    std::filesystem::path destination = toPath(stored);
    // A drive alone ("C:", as a root folder was once saved) means its root.
    if (destination.has_root_name() && destination == destination.root_name()) {
      destination += std::filesystem::path::preferred_separator;
    }
    if (destination.is_relative() && !isAbsoluteAsWritten(stored)) {
      destination = toPath(myPath) / destination;
    }
    // Shown with the platform's own separators.
    destination.make_preferred();
    if (pathTooLong(fromPath(destination))) return std::nullopt;
    return destination;
  } catch (const std::exception&) {
    // Bytes that are not UTF-8 cannot name a file where names are UTF-16 (Windows): such a
    // destination does not exist there, and the switch is still read.
    return std::nullopt;
  }
}

// The destination as kept in memory, or empty when it names nothing that exists.
std::string existingDestination(const std::string& myPath, const std::string& stored) {
  const std::optional<std::filesystem::path> destination = destinationPath(myPath, stored);
  if (!destination) return {};
  std::error_code error;
  if (!std::filesystem::exists(*destination, error) || error) return {};
  return withSeparator(fromPath(*destination));
}

// The destination that was looked for, for telling the user it is missing.
std::string lookedFor(const std::string& myPath, const std::string& stored) {
  const std::optional<std::filesystem::path> destination = destinationPath(myPath, stored);
  return withSeparator(destination ? fromPath(*destination) : stored);
}

// The destination as written to the file: without its trailing separator, unless it is a
// root folder, which would become empty or a mere drive name without it.
std::string storedDestination(const std::string& tPath) {
  if (!endsWithSeparator(tPath)) return tPath;
  const std::filesystem::path path = toPath(tPath);
  if (path == path.root_path()) return tPath;
  return tPath.substr(0, tPath.size() - 1);
}

std::string quotedItem(std::string_view item) {
  std::string out = "\"";
  for (const char c : item) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::filesystem::path settingsFilePath(std::string_view myPath) {
  std::string text(myPath);
  text += kSettingsFileName;
  return toPath(text);
}

SettingsLoad loadSettings(ChoiceState& state, const std::string& userFolder) noexcept {
  SettingsLoad load;
  state.tPath.clear();
  state.aDir.clear();
  state.keptPath.clear();
  try {
    const KeptRead read = readKept(kSettingsFileName, {state.MyPath, userFolder}, kMaxSettingsBytes);
    load.file = read.file;
    load.othersFile = read.found == KeptRead::Found::OthersFile;
    std::optional<StoredItems> items;
    // The system's ANSI code page on Windows (or UTF-8 behind a byte-order mark).
    const std::optional<std::string> text =
        read.found == KeptRead::Found::Read ? textFromStored(read.bytes) : std::nullopt;
    if (text) items = parseSettings(*text);
    if (!items) return load;
    std::string tPath = existingDestination(state.MyPath, items->first);
    std::string keptPath;
    if (tPath.empty() && !items->first.empty()) {
      keptPath = items->first;
      load.missingDestination = lookedFor(state.MyPath, items->first);
    }
    state.aDir = items->second.empty() ? "" : "1";
    state.tPath = std::move(tPath);
    state.keptPath = std::move(keptPath);
  } catch (...) {
    // Out of memory or a name the platform cannot convert: the defaults, as for any other
    // unreadable file.
    state.tPath.clear();
    state.aDir.clear();
    state.keptPath.clear();
    load.missingDestination.clear();
  }
  return load;
}

void saveSettings(const ChoiceState& state, const std::string& userFolder) {
  const std::string destination =
      state.tPath.empty() ? state.keptPath : storedDestination(state.tPath);
  // In the system's ANSI code page on Windows, where that can hold it.
  const std::string line = storedText(quotedItem(destination) + "," +
                                      quotedItem(state.aDir.empty() ? "" : "1") + "\r\n");
  writeKept(kSettingsFileName, {state.MyPath, userFolder}, line);
}

}  // namespace mabrel
