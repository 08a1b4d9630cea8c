// What mabrel-extract needs from the platform before it starts: its
// arguments as UTF-8, a console that shows UTF-8, whether standard error is
// a terminal, and a standard output that tells why a write failed.
#pragma once

#include <array>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace mabrel {

// The arguments after the program's name, as UTF-8 (on Windows read again
// from the wide command line, since argv there is in the ANSI code page).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Makes the console show the UTF-8 the program writes (Windows; elsewhere
// the terminal already does).
void prepareConsole();

bool standardErrorIsTerminal();

// The buffer of a stream on standard output, written with the system's own
// calls so that a failed write keeps its reason (a full disk, a closed
// descriptor). After the first failure every write fails.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer();
  ~StandardOutputBuffer() override;

  // Why writing failed; empty while it has not.
  std::error_code error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();

  std::array<char, 1 << 16> buffer_;
  std::error_code error_;
};

}  // namespace mabrel
