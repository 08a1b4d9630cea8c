// The file-system side of the chooser dialog: volume roots, folder contents
// and the message that reports a folder or file that cannot be opened.
//
// Form2 fills its drive, folder and file lists from these functions. Paths
// travel as std::filesystem::path; the names in a listing are Qt text because
// the lists show them as they are.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <system_error>
#include <vector>

namespace mabrel {

struct FolderListing {
  QStringList folders;  // subfolder names, hidden ones left out, sorted
  QStringList files;    // file names, hidden and system files left out, sorted
};

// Reads the entries of folder into listing. Returns false and sets error when
// the folder cannot be opened (it vanished, is no folder, or may not be read);
// listing is then left untouched.
bool readFolder(const std::filesystem::path& folder, FolderListing& listing,
                std::error_code& error);

// Roots of the mounted volumes that are folders, sorted, each once: drive roots
// on Windows, "/" and the mount points elsewhere.
std::vector<std::filesystem::path> volumeRoots();

// Root of the mounted volume that holds path; path's own root when the volume
// cannot be found.
std::filesystem::path volumeRootOf(const std::filesystem::path& path);

// path made absolute and lexically normal, without a trailing separator unless
// it is a root.
std::filesystem::path normalFolder(const std::filesystem::path& path);

// The message shown for a path that cannot be opened: the path, then the
// system's reason for error in Japanese, as systemReason gives it.
QString cannotOpenText(const std::filesystem::path& path, const std::error_code& error);

// UTF-8 conversions between paths and Qt text.
QString pathText(const std::filesystem::path& path);
std::filesystem::path textPath(const QString& text);

}  // namespace mabrel
