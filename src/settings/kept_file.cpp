// Kept files: reading them without waiting or trusting another user's file,
// and replacing them through a new file and a rename; see kept_file.h.
#include "settings/kept_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/file_access.h"
#include "platform/file_owner.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

// A name for the temporary file beside the kept file that nobody can have
// taken in advance: in a folder that others may write to, a file or link
// planted under a fixed name would be written through.
std::string temporaryName(const std::string& file, std::random_device& random) {
  const auto bits = (std::uint64_t{random()} << 32 | random()) & 0xFFFFFFFFFFFFull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(bits));
  return file + suffix;
}

[[noreturn]] void fail(const char* what, const std::string& file, const std::error_code& error,
                       const std::string& temporary) {
  if (!temporary.empty()) removeQuietly(temporary);
  throw std::filesystem::filesystem_error(what, toPath(file), error);
}

// True when the folder refused to take a new file for the user: a file the
// user may not make there, as in a program folder or on a read-only disk.
bool refusedByFolder(const std::error_code& error) {
#ifdef _WIN32
  // ERROR_ACCESS_DENIED and ERROR_WRITE_PROTECT, as the system tells them.
  if (error.category() == std::system_category() && (error.value() == 5 || error.value() == 19)) {
    return true;
  }
#endif
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

// Makes the user's settings folder and those above it where missing; the
// folder itself, when made here, is the user's alone. Failures show when the
// file is written there.
void makeUserFolder(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path path = toPath(folder);
  if (std::filesystem::create_directories(path, error) && !error) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
}

// Writes into `file` unless another user's file (or link) has its name.
KeptWrite writeUnlessOthers(const std::string& file, std::string_view bytes) {
  if (belongsToOthers(file)) return {false, file};
  replaceFile(file, bytes);
  return {true, file};
}

}  // namespace

std::string userSettingsFolder() {
#ifdef _WIN32
  const wchar_t* appData = ::_wgetenv(L"APPDATA");
  if (!appData || !*appData) return {};
  const std::filesystem::path base(appData);
  if (!base.is_absolute()) return {};
  return withSeparator(fromPath((base / L"Mabrel").make_preferred()));
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute path counts; a relative one is to be ignored.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = withSeparator(home) + ".config";
  }
  return withSeparator(base) + "mabrel/";
#endif
}

KeptRead readKept(std::string_view name, const KeptFolders& folders,
                  std::size_t maxBytes) noexcept {
  KeptRead result;
  try {
    result.file = folders.start + std::string(name);
    if (!entryExists(result.file)) {
      const std::string other = folders.user + std::string(name);
      if (folders.user.empty() || folders.user == folders.start || !entryExists(other)) {
        return result;
      }
      result.file = other;
    }
    result.found = KeptRead::Found::Unreadable;
    if (belongsToOthers(result.file)) {
      result.found = KeptRead::Found::OthersFile;
      return result;
    }
    // Only a regular file is read, as the opened file says (a name checked
    // before the open could be swapped in between): a named pipe would wait
    // for a writer for ever, and a device could be endless. The open itself
    // never waits.
    std::error_code error;
    const File in = openRegularFile(result.file, error);
    if (error) return result;
    if (isOthersFile(in)) {
      result.found = KeptRead::Found::OthersFile;
      return result;
    }
    std::string bytes(maxBytes + 1, '\0');
    const std::int64_t count =
        readAt(in, 0, bytes.data(), static_cast<std::int64_t>(bytes.size()), error);
    if (error || count > static_cast<std::int64_t>(maxBytes)) return result;
    bytes.resize(static_cast<std::size_t>(count));
    result.bytes = std::move(bytes);
    result.found = KeptRead::Found::Read;
  } catch (...) {
    // Out of memory or a name the platform cannot convert.
    result.bytes.clear();
    result.found = KeptRead::Found::Unreadable;
  }
  return result;
}

KeptWrite writeKept(std::string_view name, const KeptFolders& folders, std::string_view bytes) {
  const std::string file = folders.start + std::string(name);
  const bool startIsUser = !folders.user.empty() && folders.user == folders.start;
  if (startIsUser) makeUserFolder(folders.user);
  // The start folder's own file is replaced where it is, as it always was.
  if (entryExists(file) || folders.user.empty() || startIsUser) {
    return writeUnlessOthers(file, bytes);
  }
  try {
    return writeUnlessOthers(file, bytes);
  } catch (const std::filesystem::filesystem_error& failure) {
    if (!refusedByFolder(failure.code())) throw;
  }
  makeUserFolder(folders.user);
  return writeUnlessOthers(folders.user + std::string(name), bytes);
}

void replaceFile(const std::string& file, std::string_view bytes) {
  std::random_device random;
  std::string temporary;
  std::error_code error;
  File out = createUnique([&] { return temporaryName(file, random); }, temporary, error);
  if (error) fail("cannot create the file", file, error, {});
  if ((error = writeAt(out, 0, bytes.data(), static_cast<std::int64_t>(bytes.size())))) {
    fail("cannot write the file", file, error, temporary);
  }
  if ((error = out.close())) fail("cannot write the file", file, error, temporary);
  if ((error = renameOver(temporary, file))) fail("cannot replace the file", file, error, temporary);
}

}  // namespace mabrel
