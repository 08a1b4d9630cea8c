/*
 * Given paths are expanded by recursion into one flat list, where an unreadable folder becomes an
 * item carrying its failure, so the remaining folders are still walked.
 */
#include "cli/source_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

void walk(const std::string& folder, std::vector<SourceItem>& into) {
  std::vector<std::pair<std::string, fs::file_type>> entries;
  std::error_code error;
  fs::directory_iterator it(toPath(folder), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // An entry whose type cannot be read counts as neither folder nor regular file and is passed
    // over below.
    std::error_code ignored;
    // The entry itself, never what a link names.
    const fs::file_type type = it->symlink_status(ignored).type();
    entries.emplace_back(fromPath(it->path().filename()), type);
  }
  // An error partway through drops the entries already read: the folder yields this one failure.
  if (error) {
    into.push_back({folder, folder + " を読めません。" + systemReason(error)});
    return;
  }
  std::sort(entries.begin(), entries.end());
  const std::string prefix = withSeparator(folder);
  for (const auto& [name, type] : entries) {
    if (type == fs::file_type::directory) {
      walk(prefix + name, into);
    } else if (type == fs::file_type::regular) {
      into.push_back({prefix + name, {}});
    }
  }
}

}  // namespace

std::vector<SourceItem> listSources(const std::vector<std::string>& given, bool recursive) {
  std::vector<SourceItem> sources;
  for (const std::string& source : given) {
    std::error_code ignored;
    // Unlike the walk, this check follows links. A path it cannot examine counts as no folder and
    // is listed as given.
    if (recursive && fs::is_directory(toPath(source), ignored)) {
      walk(source, sources);
    } else {
      sources.push_back({source, {}});
    }
  }
  return sources;
}

}  // namespace mabrel
