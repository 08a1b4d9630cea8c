// What mabrel-extract needs from the platform before it starts: its
// arguments as UTF-8, whether standard error is a terminal, and standard
// streams that take the program's UTF-8 as the system shows it and tell why
// a write failed.
#pragma once

#include <array>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mabrel {

// The arguments after the program's name, as UTF-8 (on Windows read again
// from the wide command line, since argv there is in the ANSI code page).
std::vector<std::string> utf8Arguments(int argc, char** argv);

bool standardErrorIsTerminal();

// Windows: `utf8` in the code page given (a character it lacks becomes its
// nearest one there, or "?"). Elsewhere `utf8` itself.
std::string codePageText(std::string_view utf8, unsigned codePage);

// The buffer of a stream on a standard stream (1 output, 2 error), written
// with the system's own calls so that a failed write keeps its reason (a
// full disk, a closed descriptor). After the first failure every write fails.
//
// On Windows the text goes as the system shows it: to a console as UTF-16
// (the console would read bytes in its own code page), to a file or pipe in
// the console's output code page, or in the ANSI code page where there is no
// console; `keepUtf8` (--utf8) keeps UTF-8 there, for scripts. Elsewhere the
// bytes go as they are.
class StandardOutputBuffer : public std::streambuf {
 public:
  explicit StandardOutputBuffer(int descriptor = 1, bool keepUtf8 = false);
  ~StandardOutputBuffer() override;

  // Why writing failed; empty while it has not.
  std::error_code error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Writes what is buffered; unless `all`, a character cut by the buffer's
  // end waits for its other bytes.
  bool drain(bool all);
  bool writeBytes(std::string_view bytes);

  int descriptor_;
  // 0: bytes as they are; else the Windows code page, or kConsole.
  unsigned codePage_ = 0;
  static constexpr unsigned kConsole = ~0u;
  std::string carried_;
  std::array<char, 1 << 16> buffer_;
  std::error_code error_;
};

}  // namespace mabrel
