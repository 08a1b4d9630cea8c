// The folders of a window test: a fresh temporary folder holding `work`, the
// current folder while the object lives (where the window keeps Mabrel.ini),
// `in` for sources, `lock`, the path of the window's instance lock, and
// `userSettings`, the user's settings folder while the object lives
// (XDG_CONFIG_HOME, APPDATA on Windows, points above it; not made).
#pragma once

#include <QString>
#include <QtGlobal>

#include <filesystem>

#include "testing/saved_environment.h"
#include "testing/temp_dir.h"

namespace mabrel::testing {

class WindowFolders {
 public:
  WindowFolders()
      : base_(std::filesystem::canonical(temp_.path())),
        work(base_ / "work"),
        in(base_ / "in"),
        lock(base_ / "mabrel.lock"),
#ifdef _WIN32
        userSettings(base_ / "config" / "Mabrel") {
#else
        userSettings(base_ / "config" / "mabrel") {
#endif
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(in);
    std::filesystem::current_path(work);
    for (const char* name : kVariables) {
      qputenv(name, QString::fromStdWString((base_ / "config").wstring()).toLocal8Bit());
    }
  }
  ~WindowFolders() { std::filesystem::current_path(saved_); }
  WindowFolders(const WindowFolders&) = delete;
  WindowFolders& operator=(const WindowFolders&) = delete;

 private:
  static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "APPDATA"};
  SavedEnvironment environment_{kVariables};
  std::filesystem::path saved_ = std::filesystem::current_path();
  fixtures::TempDir temp_;
  std::filesystem::path base_;

 public:
  const std::filesystem::path work;
  const std::filesystem::path in;
  const std::filesystem::path lock;
  const std::filesystem::path userSettings;
};

}  // namespace mabrel::testing
