/*
 * Puts a size limit on a folder, either through a mounted tmpfs or through limits set on the fake
 * file system before the override receives it.
 */
#include "testing/test_disk.h"

#include <cstdint>
#include <cstdlib>

#include "platform/path_text.h"

namespace mabrel::testing {

TestDisk::TestDisk(DiskKind kind, const std::filesystem::path& folder, const char* size,
                   const std::string& extraOptions, bool readOnly) {
  if (kind == DiskKind::Tmpfs) {
    tiny_.emplace(folder, size, extraOptions, readOnly);
    return;
  }
  std::filesystem::create_directories(folder);
  char* unit = nullptr;
  // Leaves unit at the first character after the digits: "64k" gives 64, then 64 << 10 = 65536.
  std::int64_t bytes = std::strtoll(size, &unit, 10);
  if (*unit == 'k') bytes <<= 10;
  if (*unit == 'm') bytes <<= 20;
  std::optional<int> entries;
  // The key is 10 characters long; "nr_inodes=2" leaves one entry.
  if (const auto at = extraOptions.find("nr_inodes="); at != std::string::npos) {
    // The disk's root takes one.
    entries = std::atoi(extraOptions.c_str() + at + 10) - 1;
  }
  fake_.limitDisk(fromPath(folder), bytes, entries);
  if (readOnly) {
    fake_.refuseCreation(fromPath(folder), std::make_error_code(std::errc::read_only_file_system));
  }
  override_.emplace(fake_);
}

}  // namespace mabrel::testing
