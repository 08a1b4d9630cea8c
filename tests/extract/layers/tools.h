// The real tools the layers' tests make their fixtures with (python3's
// email and mailbox packages, git, qpdf, base64), found on PATH and run as
// child processes without a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mabrel::fixtures {

// The tool's full path, or nothing where it is not installed.
std::optional<std::string> findTool(const std::string& name);

struct ToolRun {
  bool ok = false;  // ran and exited with 0
  std::string out;
  std::string err;
};

// Runs `tool` (found on PATH) with `args` in `cwd`.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const std::filesystem::path& cwd);

// Runs `script` with python3 in `cwd`, the script written there first.
ToolRun runPython(const std::string& script, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd);

}  // namespace mabrel::fixtures
