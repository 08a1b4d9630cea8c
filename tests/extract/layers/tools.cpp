/*
 * Looks up an external program along PATH, runs it for a test with a given working directory, and
 * returns success with both output streams; Python scripts are first written to disk, then take
 * the same route.
 */
#include "tools.h"

#include <cstdlib>

#include "testing/child_process.h"
#include "testing/jpeg_fixtures.h"

namespace mabrel::fixtures {

std::optional<std::string> findTool(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return std::nullopt;  // the tools are POSIX programs
#else
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // On the last entry colon is npos, so substr takes all that remains: "/usr/bin:/bin" gives
    // "/usr/bin", then "/bin".
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    // With an error code, an unreadable directory counts as no match instead of throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
#endif
}

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const std::filesystem::path& cwd) {
  const auto program = findTool(tool);
  if (!program) return {false, "", tool + " is not installed"};
  const auto streams = cwd / ".streams";
  // Succeeds when the directory already exists, so runs can share one cwd.
  std::filesystem::create_directories(streams);
  const ProgramResult result = runProgram({*program, args, cwd}, streams);
  return {result.status == 0, result.out, result.err};
}

ToolRun runPython(const std::string& script, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd) {
  writeFile(cwd / "make.py", script);
  std::vector<std::string> all = {"make.py"};
  all.insert(all.end(), args.begin(), args.end());
  return runTool("python3", all, cwd);
}

}  // namespace mabrel::fixtures
