#include "ui/folder_listing.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {

namespace fs = std::filesystem;

QString pathText(const fs::path& path) { return QString::fromStdString(fromPath(path)); }

fs::path textPath(const QString& text) { return toPath(text.toStdString()); }

bool readFolder(const fs::path& folder, FolderListing& listing, std::error_code& error) {
  // QDir reports an unreadable folder as an empty one, so opening it once here
  // is what tells a failure, with its reason, from an empty folder.
  const fs::directory_iterator probe(folder, error);
  if (error) return false;

  // Without QDir::Hidden and QDir::System, QDir leaves out hidden entries and,
  // on Windows, system files; elsewhere it leaves out devices, sockets, pipes
  // and broken links, none of which can be a picture source.
  const QDir dir(pathText(folder));
  const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
  listing.folders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, order);
  listing.files = dir.entryList(QDir::Files, order);
  return true;
}

std::vector<fs::path> volumeRoots() {
  std::vector<fs::path> roots;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    // Mounts of single files (a container's /etc/hosts, say) are no place to
    // browse, and a volume that is not ready cannot be listed.
    if (!volume.isValid() || !volume.isReady() || !QFileInfo(volume.rootPath()).isDir()) {
      continue;
    }
    roots.push_back(normalFolder(textPath(volume.rootPath())));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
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
