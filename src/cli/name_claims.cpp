/*
 * A claim resolves its folder to a comparable key, then tries the name with growing suffixes
 * against one set of taken keys until one is free.
 */
#include "cli/name_claims.h"

#include <filesystem>
#include <system_error>

#include "platform/path_text.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

std::string folderKey(const std::string& destination) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(toPath(destination), error);
  // When the path cannot be resolved, the folder is compared as given.
  return withSeparator(error ? destination : fromPath(real));
}

std::string nameKey(std::string text) {
#ifdef _WIN32
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif
  return text;
}

}  // namespace

std::string NameClaims::claim(const std::string& destination, const std::string& name) {
  // Most sources share a few destinations: each is looked up once.
  auto known = folders_.find(destination);
  if (known == folders_.end()) known = folders_.emplace(destination, folderKey(destination)).first;
  const std::string& folder = known->second;
  std::string suffix;
  // If "a" and "a~2" are taken in this folder, the third claim of "a" returns "~3".
  for (int n = 2; claimed_.count(nameKey(folder + name + suffix)) != 0; ++n) {
    suffix = "~" + std::to_string(n);
  }
  // The suffixed name is taken too, so a later source itself named "a~2" gets "a~2~2".
  claimed_.insert(nameKey(folder + name + suffix));
  return suffix;
}

std::string renamedNote(const std::string& name) {
  return "先のソースと名前が重なるため、名前を " + name + " にしました。";
}

}  // namespace mabrel
