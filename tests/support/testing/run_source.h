// Generated sources for the run's tests: pictures laid between stretches of
// clean filler, with each picture's exact offset known.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"

namespace mabrel::testing {

struct Source {
  std::string bytes;
  std::vector<std::string> pictures;
  std::vector<std::int64_t> offsets;
};

// `count` baseline pictures of different sizes, each preceded by `gap` bytes
// of filler in which no pattern can form; more filler at the end.
inline Source makeSource(int count, std::size_t entropyBytes = 800, std::size_t gap = 300) {
  Source source;
  for (int i = 0; i < count; ++i) {
    source.bytes += fixtures::randomBytes(gap, 100 + i, true);
    fixtures::PictureSpec recipe;
    recipe.entropyBytes = entropyBytes + 37 * static_cast<std::size_t>(i % 50);
    recipe.seed = 7 + i;
    source.offsets.push_back(static_cast<std::int64_t>(source.bytes.size()));
    source.pictures.push_back(fixtures::makePicture(recipe));
    source.bytes += source.pictures.back();
  }
  source.bytes += fixtures::randomBytes(gap, 99, true);
  return source;
}

// The names of the entries of a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry under `root`, relative, files with their sizes and folders with
// a trailing separator, sorted: what a run leaves on the disk.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
#ifdef _WIN32
  // Walked in the \\?\ form, which reaches past MAX_PATH (260 characters).
  const fs::path walked = fs::path(L"\\\\?\\" + fs::absolute(root).native());
#else
  const fs::path& walked = root;
#endif
  for (const auto& e : fs::recursive_directory_iterator(walked)) {
    const fs::path relative = e.path().native().substr(walked.native().size() + 1);
    out.push_back(fromPath(relative) + (e.is_regular_file() ? " " + std::to_string(e.file_size())
                                                            : std::string(1, kSeparator)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Byte-for-byte equality that reports sizes and the first difference rather
// than both contents.
inline ::testing::AssertionResult sameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected "
                                       << expected.size() << "; first difference at " << at;
}

// The file at `path` holds exactly `expected`.
inline ::testing::AssertionResult fileHolds(const std::filesystem::path& path,
                                            const std::string& expected) {
  if (!std::filesystem::is_regular_file(path)) {
    return ::testing::AssertionFailure() << path << " is missing";
  }
  return sameBytes(fixtures::readFile(path), expected);
}

}  // namespace mabrel::testing
