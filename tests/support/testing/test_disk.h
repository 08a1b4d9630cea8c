// TestDisk: a small disk for one test, either for real (a tmpfs, TinyDisk,
// which needs root) or the same limits kept by FaultyFileSystem on a plain
// folder, which any user gets on any platform. Tests of a full or read-only
// disk run with both: the fake wherever they run, the real one as proof of
// what the system itself does.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/file_access.h"
#include "testing/faulty_file_system.h"
#include "testing/tiny_disk.h"

namespace mabrel::testing {

enum class DiskKind { Tmpfs, Fake };

inline const char* diskName(DiskKind kind) { return kind == DiskKind::Tmpfs ? "Tmpfs" : "Fake"; }
inline void PrintTo(DiskKind kind, std::ostream* os) { *os << diskName(kind); }

class TestDisk {
 public:
  // Makes `folder` a disk of `size` bytes ("64k", "1m"), as TinyDisk does;
  // "nr_inodes=N" in `extraOptions` limits its files and folders, its root
  // included; `readOnly` refuses every creation there.
  TestDisk(DiskKind kind, const std::filesystem::path& folder, const char* size,
           const std::string& extraOptions = "", bool readOnly = false);

  bool ready() const { return tiny_ ? tiny_->mounted() : true; }
  std::string reason() const { return tiny_ ? tiny_->reason() : std::string(); }

 private:
  std::optional<TinyDisk> tiny_;
  FaultyFileSystem fake_;
  std::optional<FileSystemOverride> override_;
};

}  // namespace mabrel::testing
