/*
 * Converts between the program's UTF-8 and what the platform uses, for the arguments read at the
 * start and for text written to the standard streams. StandardOutputBuffer picks its encoding
 * once, in the constructor; overflow and sync then both go through drain, which converts where
 * needed and hands the text to the system in a loop until all of it is taken. The first failure is
 * kept in error_ and ends further output.
 */
#include "cli/console_platform.h"

#include <algorithm>
#include <cerrno>

#include "cli/console_text.h"

#ifdef _WIN32
// windows.h first: shellapi.h needs its types.
#include <windows.h>
// (kept apart so that sorting the includes leaves the order alone)
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#else
#include <unistd.h>
#endif

namespace mabrel {

#ifdef _WIN32
namespace {

std::wstring wideText(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills the string. The API rejects a length of 0,
  // hence the return above.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
  }
  return wide;
}

}  // namespace
#endif

std::vector<std::string> utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count && i < argc; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // With -1 as length the size includes the terminator: "abc" gives 4 and a string of 3, and the
    // second call's final zero lands on the string's own terminator. An empty argument gives 1 and
    // is still added, so later arguments keep their positions.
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

bool standardErrorIsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

std::string codePageText(std::string_view utf8, unsigned codePage) {
#ifdef _WIN32
  const std::wstring wide = wideText(utf8);
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int size =
      ::WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(codePage, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
  }
  return text;
#else
  (void)codePage;
  return std::string(utf8);
#endif
}

StandardOutputBuffer::StandardOutputBuffer(int descriptor, bool keepUtf8)
    : descriptor_(descriptor) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
#ifdef _WIN32
  DWORD mode = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
  if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    codePage_ = kConsole;
  } else if (!keepUtf8) {
    codePage_ = ::GetConsoleOutputCP();
    if (codePage_ == 0) codePage_ = ::GetACP();
    // The text is UTF-8 already, so 0 spares it the conversion and the carrying in drain.
    if (codePage_ == CP_UTF8) codePage_ = 0;
  }
#else
  (void)keepUtf8;
#endif
}

// An error met here can no longer be read; flush the stream first if error() matters.
StandardOutputBuffer::~StandardOutputBuffer() { drain(true); }

// Runs when the buffer is full; drain resets it, so c has room as the first byte of the next
// batch.
StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
  if (!drain(false)) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

// Writes a cut character's bytes too, so where text is converted a flush must fall between
// characters.
int StandardOutputBuffer::sync() { return drain(true) ? 0 : -1; }

bool StandardOutputBuffer::drain(bool all) {
  const std::string_view buffered(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  // After a failure buffered bytes are dropped, not retried; a flush with nothing pending still
  // succeeds.
  if (error_) return buffered.empty() && carried_.empty();
  if (codePage_ == 0) return writeBytes(buffered);
  std::string text = std::move(carried_);
  carried_.clear();
  text.append(buffered);
  if (!all) {
    // If the first two bytes of a three-byte character end the buffer, they move to carried_ and
    // are put before the next batch; converted alone they would not give the character.
    const std::size_t whole = wholeSequencesLength(text);
    carried_ = text.substr(whole);
    text.resize(whole);
  }
  if (text.empty()) return true;
#ifdef _WIN32
  if (codePage_ == kConsole) {
    const std::wstring wide = wideText(text);
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_));
    for (std::size_t at = 0; at < wide.size();) {
      DWORD written = 0;
      const auto left = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 1 << 14));
      // The console may take fewer units than offered, so the position moves by what was written;
      // zero units would loop forever and count as a failure.
      if (!::WriteConsoleW(handle, wide.data() + at, left, &written, nullptr) || written == 0) {
        error_ = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return false;
      }
      at += written;
    }
    return true;
  }
#endif
  return writeBytes(codePageText(text, codePage_));
}

bool StandardOutputBuffer::writeBytes(std::string_view bytes) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at < end) {
    const auto left = end - at;
#ifdef _WIN32
    const int written = ::_write(descriptor_, at, static_cast<unsigned>(left));
#else
    const ssize_t written = ::write(descriptor_, at, static_cast<std::size_t>(left));
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written <= 0) {
      // A result of 0 sets no errno, so EIO serves as the reason.
      error_ = std::error_code(written < 0 ? errno : EIO, std::generic_category());
      return false;
    }
    at += written;
  }
  return true;
}

}  // namespace mabrel
