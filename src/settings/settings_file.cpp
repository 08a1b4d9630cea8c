// Reading and writing Mabrel.ini; see settings_file.h for the format and the contracts.
//
// The reader is a small state machine over the file's bytes rather than a stream extractor, so
// that quoted commas, doubled quotes and the three kinds of line end are handled the same on
// every platform and nothing depends on the locale.
#include "settings/settings_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/ansi_text.h"
#include "platform/file_access.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/windows_roots.h"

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

// The whole file, or nothing when it cannot be read or is too long to be a settings file.
std::optional<std::string> readSettingsFile(const std::string& file) {
  // Only a regular file is read, as the opened file says (a name checked before the open could
  // be swapped in between): a named pipe would wait for a writer for ever, and a device could be
  // endless. The open itself never waits.
  std::error_code error;
  const File in = openRegularFile(file, error);
  if (error) return std::nullopt;
  std::string bytes(kMaxSettingsBytes + 1, '\0');
  const std::int64_t count =
      readAt(in, 0, bytes.data(), static_cast<std::int64_t>(bytes.size()), error);
  if (error || count > static_cast<std::int64_t>(kMaxSettingsBytes)) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

// The destination as kept in memory, or empty when it names nothing that exists.
std::string existingDestination(const std::string& myPath, const std::string& stored) {
  // The file system would see a name with a NUL byte as the shorter name before it.
  if (stored.empty() || stored.find('\0') != std::string::npos) return {};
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
    if (pathTooLong(fromPath(destination))) return {};
    std::error_code error;
    if (!std::filesystem::exists(destination, error) || error) return {};
    return withSeparator(fromPath(destination));
  } catch (const std::exception&) {
    // Bytes that are not UTF-8 cannot name a file where names are UTF-16 (Windows): such a
    // destination does not exist there, and the switch is still read.
    return {};
  }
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

// A name for the temporary file beside the settings file that nobody can
// have taken in advance: in a folder that others may write to, a file or link
// planted under a fixed name would be written through.
std::string temporaryName(const std::string& file, std::random_device& random) {
  const auto bits = (std::uint64_t{random()} << 32 | random()) & 0xFFFFFFFFFFFFull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(bits));
  return file + suffix;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& reported,
                       const std::error_code& error, const std::string& temporary) {
  removeQuietly(temporary);
  throw std::filesystem::filesystem_error(what, reported, error);
}

}  // namespace

std::filesystem::path settingsFilePath(std::string_view myPath) {
  std::string text(myPath);
  text += kSettingsFileName;
  return toPath(text);
}

void loadSettings(ChoiceState& state) noexcept {
  try {
    const std::optional<std::string> bytes =
        readSettingsFile(state.MyPath + std::string(kSettingsFileName));
    std::optional<StoredItems> items;
    // The system's ANSI code page on Windows (or UTF-8 behind a byte-order mark).
    const std::optional<std::string> text = bytes ? textFromStored(*bytes) : std::nullopt;
    if (text) items = parseSettings(*text);
    if (!items) {
      state.tPath.clear();
      state.aDir.clear();
      return;
    }
    std::string tPath = existingDestination(state.MyPath, items->first);
    state.aDir = items->second.empty() ? "" : "1";
    state.tPath = std::move(tPath);
  } catch (...) {
    // Out of memory or a name the platform cannot convert: the defaults, as for any other
    // unreadable file.
    state.tPath.clear();
    state.aDir.clear();
  }
}

void saveSettings(const ChoiceState& state) {
  // In the system's ANSI code page on Windows, where that can hold it.
  const std::string line = storedText(quotedItem(storedDestination(state.tPath)) + "," +
                                      quotedItem(state.aDir.empty() ? "" : "1") + "\r\n");

  const std::string file = state.MyPath + std::string(kSettingsFileName);
  const std::filesystem::path reported = settingsFilePath(state.MyPath);
  std::random_device random;
  std::string temporary;
  std::error_code error;
  File out = createUnique([&] { return temporaryName(file, random); }, temporary, error);
  if (error) {
    throw std::filesystem::filesystem_error("cannot create the settings file", reported, error);
  }
  if ((error = writeAt(out, 0, line.data(), static_cast<std::int64_t>(line.size())))) {
    fail("cannot write the settings file", reported, error, temporary);
  }
  if ((error = out.close())) fail("cannot write the settings file", reported, error, temporary);
  if ((error = renameOver(temporary, file))) {
    fail("cannot replace the settings file", reported, error, temporary);
  }
}

}  // namespace mabrel
