// Settings files that are not files: one without end and a named pipe no one
// writes to. Loading never fails and never hangs; it gives the defaults. (The
// damaged files, garbage, the size limit and bytes that are not UTF-8, are rows
// of the loading table in settings_file_test.cpp.)
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "settings/settings_file.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Settings "files" that are not files: one that never ends, and a named pipe
// that no one writes to (opening it would wait for a writer for ever). Both
// give the defaults, at once.
TEST(SpecialSettingsFiles, LoadGivesTheDefaults) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "named pipe" : "/dev/zero");
    fixtures::TempDir dir;
    const fs::path file = dir / "Mabrel.ini";
    std::error_code error;
    if (pipe) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file, error);
      if (error) GTEST_SKIP() << "no symbolic link here: " << error.message();
    }
    ChoiceState state{"stale/", "stale", "", "", testing::folderText(dir.path())};

    auto loading = std::async(std::launch::async, [&state] { loadSettings(state); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the stuck reader go before failing, so the test ends.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      loading.wait();
      FAIL() << "loading waited for the settings file";
    }

    EXPECT_EQ(state.tPath, "");
    EXPECT_EQ(state.aDir, "");
  }
}
#else
TEST(SpecialSettingsFiles, LoadGivesTheDefaults) {
  GTEST_SKIP() << "no named pipes or /dev/zero among Windows file names";
}
#endif

}  // namespace
}  // namespace mabrel
