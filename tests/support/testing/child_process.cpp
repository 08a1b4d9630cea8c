/*
 * Runs a program to its end and returns its exit status with what it wrote to standard output and
 * standard error. runProgram creates the two capture files, runChild starts the program with its
 * streams pointed at them and waits, and textOf reads them back afterwards. runChild has one body
 * for POSIX and one for Windows; the latter builds its command line with windowsCommandLine, which
 * is compiled on every platform.
 */
#include "testing/child_process.h"

#include "testing/jpeg_fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mabrel::fixtures {
namespace {

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

int runChild(const ProgramRun& run, const std::filesystem::path& out,
             const std::filesystem::path& err) {
  std::vector<std::string> argv = {run.program};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  // The pointers lead into the strings of argv, so argv must be complete before they are taken and
  // stay unchanged until execv. The list ends with the null pointer that execv requires.
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const bool full = run.output == ProgramRun::Output::Full;
    // Every write to /dev/full fails for lack of space, so the capture file then stays empty.
    const int o = ::open(full ? "/dev/full" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The streams are set up before the change of folder and user, so relative capture paths still
    // start from the parent's folder and the files are opened with the parent's rights. A failed
    // step ends the child with _exit, which leaves the stdio buffers copied from the parent
    // unflushed.
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) {
      ::_exit(127);
    }
    if (run.output == ProgramRun::Output::Closed) ::close(1);
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(127);
    if (run.unprivileged && ::geteuid() == 0) {
      // The user must change last: once setuid has given up root, the groups can no longer be
      // changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(kCannotDropPrivileges);
      }
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, as does a failed fork.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
#else
std::filesystem::path fromUtf8(const std::string& text) {
  // A path made from char8_t text is read as UTF-8; from plain char, Windows would use the ANSI
  // code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A handle the child inherits as one of its standard streams.
HANDLE inheritable(const std::filesystem::path& file, bool writing) {
  // TRUE makes the handle inheritable; without it the child could not use the stream.
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
  return ::CreateFileW(file.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                       writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int runChild(const ProgramRun& run, const std::filesystem::path& out,
             const std::filesystem::path& err) {
  if (run.unprivileged) return kCannotDropPrivileges;
  std::vector<std::wstring> args = {fromUtf8(run.program).wstring()};
  for (const auto& arg : run.args) args.push_back(fromUtf8(arg).wstring());
  // Not const, because CreateProcessW may write to this buffer.
  std::wstring commandLine = windowsCommandLine(args);

  const HANDLE input = inheritable(L"NUL", false);
  const HANDLE output = inheritable(out, true);
  const HANDLE error = inheritable(err, true);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = run.cwd.wstring();
  const BOOL started = ::CreateProcessW(args[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        run.shareConsole ? 0 : CREATE_NO_WINDOW, nullptr,
                                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
  // The child holds its own copies, so the parent's are closed at once, whether or not the start
  // succeeded.
  for (const HANDLE h : {input, output, error}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (!started) return -1;
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
}
#endif

// A captured stream; a Windows program's text streams end lines in CR LF,
// read here as LF so that the tests compare one text on every platform.
std::string textOf(const std::filesystem::path& file) {
  std::string text = readFile(file);
#ifdef _WIN32
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: CR CR LF becomes CR LF, and a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  text = std::move(lines);
#endif
  return text;
}

}  // namespace

std::wstring windowsCommandLine(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const std::wstring& arg : args) {
    if (!line.empty()) line += L' ';
    // An empty argument has to be quoted too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, where they double; a
    // quote is escaped by one more backslash.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
      } else if (c == L'"') {
        // One backslash before a quote becomes three: two stand for the backslash itself and the
        // third escapes the quote.
        line.append(2 * backslashes + 1, L'\\');
        line += L'"';
        backslashes = 0;
      } else {
        line.append(backslashes, L'\\');
        line += c;
        backslashes = 0;
      }
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

ProgramResult runProgram(const ProgramRun& run, const std::filesystem::path& streams) {
  const std::filesystem::path out = streams / "out";
  const std::filesystem::path err = streams / "err";
  // Creating both files first lets textOf read them even when runChild returns before opening
  // either, since readFile throws on a missing file.
  writeFile(out, "");
  writeFile(err, "");
  const int status = runChild(run, out, err);
  return {status, textOf(out), textOf(err)};
}

}  // namespace mabrel::fixtures
