// The sources of one call of mabrel-extract, in the order they run: the
// SOURCE arguments as given, and with -r each that is a folder replaced by
// the regular files below it.
//
// A folder is walked depth first, the entries of each folder in the byte
// order of their names (a subfolder's files where its name sorts). Symbolic
// links below it are not followed, to files or folders alike, so the walk
// never leaves the folder and never meets a file twice through a link;
// named pipes, devices and sockets are skipped without a word. The walk is
// done before any source runs, so the pictures a run writes into the folder
// are not taken as sources of the same call. A folder given itself is
// followed when it is a link.
#pragma once

#include <string>
#include <vector>

namespace mabrel {

struct SourceItem {
  // The source as typed, or as found: the folder as typed, then the names
  // below it joined with the platform's separator.
  std::string path;
  // Not empty: instead of a source, a folder below one given that could not
  // be read; the line to report, naming it and the system's reason.
  std::string failure;
};

// The sources `given` stand for; with `recursive`, folders walked as above.
std::vector<SourceItem> listSources(const std::vector<std::string>& given, bool recursive);

}  // namespace mabrel
