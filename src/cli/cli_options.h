// The command line of mabrel-extract: its options as one table, and the
// arguments parsed into a plain struct.
//
//   mabrel-extract [-d DIR] [-s] [-l] [-q] [-r] [-j N] [--any-jpeg]
//                  [--archives] [--unpack-limit SIZE] [--verify] [--utf8] SOURCE...
//
// The table (cliOptionTable) is the one list of the options: the parser
// takes the names it holds, --help prints the texts it holds, and a test
// checks the manual page against it. --archives and --unpack-limit exist
// where the build has libarchive, --verify where it has TurboJPEG
// (MABREL_HAVE_ARCHIVES, MABREL_HAVE_VERIFY; the Linux and Windows builds of
// the scripts have both); elsewhere their entries are marked as not built,
// the parser takes them as unknown and --help says they are left out.
//
// Parsing only reads the arguments; nothing here touches a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mabrel {

struct CliOptions {
  // -d, --dest DIR: where the pictures go; empty: next to each source.
  std::string destination;
  // -s, --subfolder: a subfolder per source, named after it.
  bool subfolder = false;
  // -l, --list: print what would be written, write nothing.
  bool listOnly = false;
  // -q, --quiet: print errors only.
  bool quiet = false;
  std::vector<std::string> sources;
  // --any-jpeg: find pictures by walking their segments (AnyJpegScanner)
  // instead of the window's three patterns.
  bool anyJpeg = false;
  // --archives: also look inside the archives and compressed streams in each
  // source (implies anyJpeg).
  bool archives = false;
  // --unpack-limit SIZE: bytes decompressed per source at most; -1: the
  // default.
  std::int64_t unpackLimit = -1;
  // --verify: decode every picture before writing it; broken ones are not
  // written.
  bool verify = false;
  // --utf8: files and pipes get UTF-8 (on Windows they otherwise get the
  // console's code page; a console always gets its text as UTF-16).
  bool utf8 = false;
  // -r, --recursive: a SOURCE that is a folder stands for every regular file
  // below it.
  bool recursive = false;
  // -j, --jobs N: sources worked on at once; 0: one per processor.
  unsigned jobs = 0;
};

// The language of --help's texts.
enum class HelpLanguage { English, Japanese };

// One option of the table.
struct CliOption {
  enum class Kind {
    Flag,     // takes no value
    Value,    // takes one: attached or apart (-dout, -d out; --dest out, --dest=out)
    Help,     // --help: print the help, wins as soon as it is seen
    Version,  // --version: likewise
  };
  enum class Id {
    Dest,
    Subfolder,
    List,
    Quiet,
    Recursive,
    Jobs,
    AnyJpeg,
    Archives,
    UnpackLimit,
    Verify,
    Utf8,
    Help,
    Version,
  };

  Id id;
  Kind kind;
  char shortName;             // '\0': none
  std::string_view longName;  // without the leading "--"
  // For Kind::Value: the value's name in the help ("DIR") and what a missing
  // one is called in the usage error ("a folder").
  std::string_view valueName;
  std::string_view valueNoun;
  // Whether this build takes it; where not, --help prints `leftOut` (per
  // HelpLanguage) in its place (an option without that text is not mentioned
  // at all).
  bool built;
  std::string_view leftOut[2];
  // What --help says of it, per HelpLanguage, lines joined by '\n'.
  std::string_view help[2];
};

// Every option, in the order --help lists them.
std::span<const CliOption> cliOptionTable();

// The most sources worked on at once.
inline constexpr unsigned kMaxJobs = 256;

// A size as typed: digits, optionally followed by K, M, G or T (powers of
// 1024); -1 when it is none.
std::int64_t parseSize(const std::string& text);

struct ParsedCommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  CliOptions options;
  // For UsageError: what is wrong, one line.
  std::string error;
};

// Parses the arguments after the program's name. Short options may be
// grouped (-sq) and take their value attached or apart (-dout, -d out); long
// ones take it apart or after "=" (--dest=out). "--" ends the options.
// --help and --version win as soon as they are seen.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The text of --help, ending in a newline.
std::string helpText(HelpLanguage language = HelpLanguage::English);

}  // namespace mabrel
