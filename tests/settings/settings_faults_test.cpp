// Damaged settings files: binary garbage, lines at and past the size limit,
// bytes that are not UTF-8, a file without end. Loading never fails and never
// hangs; it keeps what the file still says and drops the rest.
//
// In the table "@" stands for MyPath, the temporary folder with its separator.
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

#include "platform/path_text.h"
#include "settings/settings_file.h"
#include "support/jpeg_fixtures.h"
#include "support/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::size_t kLimit = std::size_t{1} << 20;

struct DamagedCase {
  const char* label;
  std::string contents;
  const char* tPath;
  const char* aDir;
  // When set, bytes after the line end (never read as items) make the file
  // exactly this long.
  std::size_t padTo = 0;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.label; }

const DamagedCase kDamaged[] = {
    {"NulBytesOnly", std::string(4096, '\0'), "", ""},
    {"ControlCharacterInPath", "\"@out\x01\",\"1\"\r\n", "", "1"},
    {"InvalidUtf8Switch", "\"@out\",\"\xC3\x28\"\r\n", "@out/", "1"},
    // An over-long encoding of "/" stays two bytes of a name; decoding it would
    // reach the folder "@" + "/out".
    {"OverlongSeparatorInPath", "\"@\xC0\xAFout\",\"\"\r\n", "", ""},
    {"WholeFileAtTheLimit", "\"@out\",\"1\"\r\n", "@out/", "1", kLimit},
    {"OneByteOverTheLimit", "\"@out\",\"1\"\r\n", "", "", kLimit + 1},
    // Within the size limit, but far past what the system takes as a path.
    {"PathLongerThanTheSystemTakes", "\"@" + std::string(900000, '/') + "out\",\"1\"\r\n", "", "1"},
    // Its first line end comes before any comma: one item, no settings.
    {"PictureAsSettings", fixtures::makePicture({.entropyBytes = 20000}), "", ""},
};

class DamagedSettings : public ::testing::TestWithParam<DamagedCase> {
 protected:
  DamagedSettings() {
    fs::create_directory(dir / "out");
    state.MyPath = withSeparator(fromPath(dir.path()));
  }

  std::string expand(const std::string& text) const {
    std::string out;
    for (const char c : text) out += c == '@' ? state.MyPath : std::string(1, c);
    return out;
  }

  fixtures::TempDir dir;
  ChoiceState state;
};

TEST_P(DamagedSettings, LoadKeepsWhatTheFileStillSays) {
  const DamagedCase& c = GetParam();
  std::string contents = expand(c.contents);
  if (c.padTo > 0) contents.resize(c.padTo, 'x');
  fixtures::writeFile(dir / "Mabrel.ini", contents);
  state.tPath = "stale/";
  state.aDir = "stale";

  loadSettings(state);

  // The table's folders end in "/"; the loader gives them the platform's separator.
  std::string tPath = expand(c.tPath);
  if (!tPath.empty()) tPath.back() = kSeparator;
  EXPECT_EQ(state.tPath, tPath);
  EXPECT_EQ(state.aDir, c.aDir);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedSettings, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.label); });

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
    ChoiceState state{"stale/", "stale", "", "", withSeparator(fromPath(dir.path()))};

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
