// The file-system side of the chooser dialog: volume roots, folder contents
// and the message that reports a folder or file that cannot be opened.
//
// Form2 fills its drive, folder and file lists from these functions. Paths
// travel as std::filesystem::path, and every name keeps its exact bytes: a
// name that is not valid UTF-8 (a Shift_JIS name from a Japanese archive, a
// Latin-1 one) is listed like any other, shown as well as the locale can
// decode it, and opened and passed on by its bytes.
#pragma once

#include <QString>

#include <filesystem>
#include <system_error>
#include <vector>

namespace mabrel {

struct FolderEntry {
  std::filesystem::path name;  // the entry's own name, exact
  QString shown;               // name as the lists show it
};

struct FolderListing {
  std::vector<FolderEntry> folders;  // subfolders, hidden ones left out, sorted
  std::vector<FolderEntry> files;    // files, hidden and system files left out, sorted
};

// Reads the entries of folder into listing. Returns false and sets error when
// the folder cannot be opened (it vanished, is no folder, or may not be read);
// listing is then left untouched.
bool readFolder(const std::filesystem::path& folder, FolderListing& listing,
                std::error_code& error);

// Root of the mounted volume that holds path; path's own root when the volume
// cannot be found.
std::filesystem::path volumeRootOf(const std::filesystem::path& path);

// path made absolute and lexically normal, without a trailing separator unless
// it is a root.
std::filesystem::path normalFolder(const std::filesystem::path& path);

// The message shown for a path that cannot be opened: the path, then the
// system's reason for error in Japanese, as systemReason gives it.
QString cannotOpenText(const std::filesystem::path& path, const std::error_code& error);

// UTF-8 conversions between paths and Qt text. pathText shows bytes that are
// not UTF-8 as replacement characters, so textPath(pathText(p)) is p only for
// paths that are valid UTF-8; names that must be kept travel as paths.
QString pathText(const std::filesystem::path& path);
std::filesystem::path textPath(const QString& text);

// A file or folder name as the lists show it: decoded as the locale's
// encoding, undecodable bytes as replacement characters.
QString shownName(const std::filesystem::path& name);

}  // namespace mabrel
