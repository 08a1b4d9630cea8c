// The choices that the windows, the extraction run and the settings file share.
//
// All fields are UTF-8 text. Folder fields end in the platform's separator when
// they are not empty (see path_text.h). The main window owns the one instance;
// the chooser dialog and the extraction run read and write its fields directly.
#pragma once

#include <string>

namespace mabrel {

struct ChoiceState {
  // Destination folder, ending in a separator; empty when pictures go next to
  // their source.
  std::string tPath;
  // "1" when each source gets a subfolder of its own, else empty. During and
  // after a run in subfolder mode it holds the subfolder name and a separator;
  // the settings file stores it only as "1" or empty.
  std::string aDir;
  // Folder of the picked source, ending in a separator; during and after a run,
  // the effective destination folder.
  std::string jpPath;
  // File name of the picked source, empty when nothing was picked or the chooser
  // was cancelled; during and after a run, the name without its last four
  // characters.
  std::string jpName;
  // Folder of the settings file: the current folder at start-up, ending in a
  // separator.
  std::string MyPath;
  // The destination the settings file named that did not exist at start (an
  // unplugged disk), as stored; empty otherwise. While tPath is empty it is
  // written back in tPath's place, so the choice outlives the missing
  // folder; the chooser empties it once the user chooses a destination.
  std::string keptPath = {};
};

}  // namespace mabrel
