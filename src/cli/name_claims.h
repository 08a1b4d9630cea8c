// NameClaims: keeps the sources of one call of mabrel-extract from writing
// over each other's pictures.
//
// A source's pictures are NAME_001.jpg, NAME_002.jpg, ... in its destination
// (with -s in the subfolder NAME there), NAME being its file name without
// the last four characters; two sources of one NAME, say a.zip and a.lzh,
// would share those names. Each source claims its NAME in its destination in
// the order of the call, before any runs (so the names are the same however
// many sources run at once); one whose NAME an earlier source has claimed
// there takes NAME~2 instead, or ~3, ... the first that is free, for its
// pictures and its subfolder alike. Destinations are told apart by their
// real paths (links followed where they exist), and on Windows NAMEs by
// their letters whatever their case, as its file systems do.
#pragma once

#include <map>
#include <set>
#include <string>

namespace mabrel {

class NameClaims {
 public:
  // Claims a NAME for a source whose pictures would be named after `name`
  // in the folder `destination` (ending in a separator); returns what goes
  // after `name`: "" for the first source of it, else "~2", "~3", ...
  std::string claim(const std::string& destination, const std::string& name);

 private:
  std::set<std::string> claimed_;
  std::map<std::string, std::string> folders_;  // as given, and as compared
};

// The line a source's summary gets when its pictures (and subfolder) are
// named `name`, with its "~N", in place of the NAME its file gives.
std::string renamedNote(const std::string& name);

}  // namespace mabrel
