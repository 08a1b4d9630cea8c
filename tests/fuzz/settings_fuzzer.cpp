// Fuzz target for the settings reader: any bytes as Mabrel.ini.
//
// The input is written as the settings file of a scratch MyPath that holds a
// few entries a destination can name (a folder, a file, names with a comma, a
// quote, spaces and Japanese). After loadSettings the ChoiceState must hold
// what the rest of the program relies on:
//   - aDir is "" or "1";
//   - tPath is "" or an absolute path that ends in a separator and names an
//     existing file or folder;
//   - jpPath, jpName and MyPath are untouched.
// Then the state is saved and loaded again: the second load must give the same
// aDir, a tPath naming the same file or folder and the same kept destination
// (one named but missing), so whatever the reader accepts, the writer can
// keep.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/path_text.h"
#include "settings/choice_state.h"
#include "settings/settings_file.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel::fuzz {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const ChoiceState& state) {
  std::fprintf(stderr, "settings invariant broken: %s\n  tPath=[%s]\n  aDir=[%s]\n", what.c_str(),
               state.tPath.c_str(), state.aDir.c_str());
  std::abort();
}

// The scratch MyPath, made once per process.
struct SettingsFolder {
  SettingsFolder() {
#ifdef _WIN32
    // (no double quote in a Windows name)
    for (const char* name : {"d", "a,b", "写真 ﾌｫﾙﾀﾞ", "d/sub"}) {
#else
    for (const char* name : {"d", "a,b", "q\"uote", "写真 ﾌｫﾙﾀﾞ", "d/sub"}) {
#endif
      fs::create_directories(dir / toPath(name));
    }
    fixtures::writeFile(dir / "f", "a file, not a folder");
    myPath = testing::folderText(dir.path());
  }
  fixtures::TempDir dir;
  std::string myPath;
};

// tPath without its trailing separators, so that a destination that is a
// file can be looked up too ("f/" does not exist, "f" does). A root stays
// whole.
fs::path named(const std::string& tPath) {
  std::string text = tPath;
  while (endsWithSeparator(text) && toPath(text) != toPath(text).root_path()) text.pop_back();
  return toPath(text);
}

void checkLoaded(const ChoiceState& state, const std::string& myPath) {
  if (state.aDir != "" && state.aDir != "1") fail("aDir is neither empty nor 1", state);
  if (state.jpPath != "keep/" || state.jpName != "keep.bin" || state.MyPath != myPath) {
    fail("a field other than tPath and aDir changed", state);
  }
  if (state.tPath.empty()) return;
  if (!endsWithSeparator(state.tPath)) fail("tPath does not end in a separator", state);
  if (!toPath(state.tPath).is_absolute()) fail("tPath is not absolute", state);
  std::error_code error;
  if (!fs::exists(named(state.tPath), error)) fail("tPath names nothing that exists", state);
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mabrel;
  using namespace mabrel::fuzz;
  static const SettingsFolder folder;

  fixtures::writeFile(settingsFilePath(folder.myPath),
                      std::string(reinterpret_cast<const char*>(data), size));
  ChoiceState state{"stale/", "stale", "keep/", "keep.bin", folder.myPath};
  loadSettings(state);
  checkLoaded(state, folder.myPath);

  try {
    saveSettings(state);
  } catch (const std::exception& error) {
    fail(std::string("saving what was loaded failed: ") + error.what(), state);
  }
  ChoiceState again{"stale/", "stale", "keep/", "keep.bin", folder.myPath};
  loadSettings(again);
  checkLoaded(again, folder.myPath);
  if (again.aDir != state.aDir) fail("aDir changed over a save and load: " + again.aDir, state);
  // A destination that is missing is written back as it was stored.
  if (again.keptPath != state.keptPath) {
    fail("the kept destination changed over a save and load: [" + again.keptPath + "]", state);
  }
  if (!state.keptPath.empty() && !state.tPath.empty()) fail("kept a destination that exists", state);
  if (again.tPath.empty() != state.tPath.empty()) {
    fail("tPath changed over a save and load: [" + again.tPath + "]", state);
  }
  if (!state.tPath.empty()) {
    std::error_code error;
    if (!fs::equivalent(named(state.tPath), named(again.tPath), error)) {
      fail("tPath moved over a save and load: [" + again.tPath + "]", state);
    }
  }
  return 0;
}
