// Whose a file is: the test the program applies before it obeys, or replaces,
// a file it finds in a folder that other users may write to.
//
// A file counts as the user's when its owner is the user running the program
// (its effective user) or the system's administrator (root), whose files
// nobody else can plant. On Windows every file counts as the user's: its
// per-user folders are the user's alone, and owners there are not plain
// numbers to compare.
#pragma once

#include <string>

#include "platform/file_access.h"

namespace mabrel {

// True when the open file belongs to someone other than the user or root.
bool isOthersFile(const File& file);

// True when the entry `path` belongs to someone other than the user or root,
// or is a link to what does: whoever made either decides what the name
// holds. False when there is no such entry.
bool belongsToOthers(const std::string& path);

// True when something (a file, a folder, a link, a pipe) is named `path`.
bool entryExists(const std::string& path);

}  // namespace mabrel
