// Starting a program of ours as a process of its own, without a shell, so
// that every argument reaches it exactly as given: fork and exec on POSIX,
// CreateProcessW with a command line quoted for CommandLineToArgvW on
// Windows. Standard input is empty; standard output and error go to files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mabrel::fixtures {

struct ProgramResult {
  int status;  // the exit status; -1 when the program did not end normally
  std::string out;
  std::string err;
};

// The status when the child could not become the unprivileged user.
inline constexpr int kCannotDropPrivileges = 125;

struct ProgramRun {
  std::string program;            // the program's path, UTF-8
  std::vector<std::string> args;  // after the program's name, UTF-8
  std::filesystem::path cwd;      // the folder it starts in; empty: ours
  // Run as "nobody" when we are root (POSIX only; Windows gives
  // kCannotDropPrivileges at once).
  bool unprivileged = false;
  // Windows: the child shares our console (else it gets none of its own).
  bool shareConsole = false;
  // Where standard output goes: the captured file, a full disk (/dev/full),
  // or nowhere (closed). The last two only on POSIX; Windows ignores them.
  enum class Output { File, Full, Closed };
  Output output = Output::File;
};

// Runs it and waits for it. `streams` is a folder for the captured output.
ProgramResult runProgram(const ProgramRun& run, const std::filesystem::path& streams);

// The command line CreateProcessW gets for `args` (the program's name
// first): each argument quoted so that CommandLineToArgvW gives it back.
std::wstring windowsCommandLine(const std::vector<std::wstring>& args);

}  // namespace mabrel::fixtures
