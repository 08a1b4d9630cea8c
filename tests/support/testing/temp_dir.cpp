/*
 * Claims a randomly named folder under the system's temporary folder and removes it with its
 * contents on destruction.
 */
#include "testing/temp_dir.h"

#include <random>
#include <string>
#include <system_error>

namespace mabrel::fixtures {

TempDir::TempDir() {
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("mabrel-test-" + std::to_string(entropy()));
    // False means the name already exists, so another is drawn and two tests never share a folder.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace mabrel::fixtures
