#include "ui/folder_listing.h"

#include <QDir>
#include <QStorageInfo>

#include <algorithm>
#include <utility>

#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {

namespace fs = std::filesystem;

QString pathText(const fs::path& path) { return QString::fromStdString(fromPath(path)); }

fs::path textPath(const QString& text) { return toPath(text.toStdString()); }

QString shownName(const fs::path& name) {
#ifdef _WIN32
  return QString::fromStdWString(name.native());
#else
  return QString::fromLocal8Bit(name.native());
#endif
}

namespace {

// Case-insensitive by the shown names, then by the exact bytes, so that two
// names that show alike keep one order. The folded names are made once, not
// at each of the sort's comparisons.
void sortEntries(std::vector<FolderEntry>& entries) {
  std::vector<std::pair<QString, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.emplace_back(entries[i].shown.toCaseFolded(), i);
  }
  std::sort(keys.begin(), keys.end(), [&entries](const auto& a, const auto& b) {
    const int order = a.first.compare(b.first);
    return order != 0 ? order < 0
                      : entries[a.second].name.native() < entries[b.second].name.native();
  });
  std::vector<FolderEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
}

#ifndef _WIN32
bool isHidden(const fs::path& name) {
  const auto& bytes = name.native();
  return !bytes.empty() && bytes.front() == '.';
}
#endif

}  // namespace

bool readFolder(const fs::path& folder, FolderListing& listing, std::error_code& error) {
  FolderListing read;
#ifdef _WIN32
  // QDir knows the hidden and system attributes; every name it gives is exact
  // on Windows, where names are UTF-16.
  const fs::directory_iterator probe(folder, error);
  if (error) return false;
  const QDir dir(pathText(folder));
  for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    read.folders.push_back({textPath(name), name});
  }
  for (const QString& name : dir.entryList(QDir::Files)) {
    read.files.push_back({textPath(name), name});
  }
#else
  // The entries by their bytes. Hidden names start with a dot; links count as
  // what they lead to, and anything that is neither a folder nor a regular
  // file (devices, sockets, pipes, broken links) cannot be a source.
  fs::directory_iterator it(folder, error);
  if (error) return false;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return false;
    const fs::path name = it->path().filename();
    if (isHidden(name)) continue;
    std::error_code ignored;
    if (it->is_directory(ignored)) {
      read.folders.push_back({name, shownName(name)});
    } else if (it->is_regular_file(ignored)) {
      read.files.push_back({name, shownName(name)});
    }
  }
#endif
  sortEntries(read.folders);
  sortEntries(read.files);
  listing = std::move(read);
  return true;
}

fs::path volumeRootOf(const fs::path& path) {
  const QStorageInfo volume(pathText(path));
  if (!volume.isValid()) return normalFolder(path).root_path();
  return normalFolder(textPath(volume.rootPath()));
}

fs::path normalFolder(const fs::path& path) {
  std::error_code ignored;
  fs::path folder = fs::absolute(path, ignored).lexically_normal();
  if (folder.empty()) folder = path.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

QString cannotOpenText(const fs::path& path, const std::error_code& error) {
  // The same Japanese reasons as the run's messages give.
  return pathText(path) + QStringLiteral("を開けません: ") +
         QString::fromStdString(systemReason(error));
}

}  // namespace mabrel
