#include "cli/console_platform.h"

#include <cerrno>

#ifdef _WIN32
// windows.h first: shellapi.h needs its types.
#include <windows.h>
// (kept apart so that sorting the includes leaves the order alone)
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace mabrel {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count && i < argc; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
      ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    args.push_back(std::move(text));
  }
  ::LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

#ifdef _WIN32
namespace {

// The console's output code page as the program found it; 0 without a console.
UINT foundOutputCodePage = 0;

void restoreConsole() { ::SetConsoleOutputCP(foundOutputCodePage); }

}  // namespace
#endif

void prepareConsole() {
#ifdef _WIN32
  // The console shows UTF-8 while the program runs and gets its code page
  // back at the end, so that the window it ran in is left as it was.
  foundOutputCodePage = ::GetConsoleOutputCP();
  if (foundOutputCodePage == 0 || foundOutputCodePage == CP_UTF8) return;
  if (::SetConsoleOutputCP(CP_UTF8)) std::atexit(restoreConsole);
#endif
}

bool standardErrorIsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

StandardOutputBuffer::StandardOutputBuffer() {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StandardOutputBuffer::~StandardOutputBuffer() { drain(); }

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int StandardOutputBuffer::sync() { return drain() ? 0 : -1; }

bool StandardOutputBuffer::drain() {
  const char* at = pbase();
  const char* const end = pptr();
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (at == end) return true;  // nothing lost
  if (error_) return false;
  while (at < end) {
    const auto left = end - at;
#ifdef _WIN32
    const int written = ::_write(1, at, static_cast<unsigned>(left));
#else
    const ssize_t written = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(left));
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written <= 0) {
      error_ = std::error_code(written < 0 ? errno : EIO, std::generic_category());
      return false;
    }
    at += written;
  }
  return true;
}

}  // namespace mabrel
