// The folders of a window test: a fresh temporary folder holding `work`, the
// current folder while the object lives (where the window keeps Mabrel.ini),
// `in` for sources and `lock`, the path of the window's instance lock.
#pragma once

#include <filesystem>

#include "testing/temp_dir.h"

namespace mabrel::testing {

class WindowFolders {
 public:
  WindowFolders()
      : base_(std::filesystem::canonical(temp_.path())),
        work(base_ / "work"),
        in(base_ / "in"),
        lock(base_ / "mabrel.lock") {
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(in);
    std::filesystem::current_path(work);
  }
  ~WindowFolders() { std::filesystem::current_path(saved_); }
  WindowFolders(const WindowFolders&) = delete;
  WindowFolders& operator=(const WindowFolders&) = delete;

 private:
  std::filesystem::path saved_ = std::filesystem::current_path();
  fixtures::TempDir temp_;
  std::filesystem::path base_;

 public:
  const std::filesystem::path work;
  const std::filesystem::path in;
  const std::filesystem::path lock;
};

}  // namespace mabrel::testing
