// The command line of mabrel-extract, parsed into a plain struct.
//
//   mabrel-extract [-d DIR] [-s] [-l] [-q] [--any-jpeg] [--archives]
//                  [--unpack-limit SIZE] [--verify] [--utf8] SOURCE...
//
// --archives and --verify exist where the build has libarchive and TurboJPEG
// (MABREL_HAVE_ARCHIVES, MABREL_HAVE_VERIFY; the Linux and Windows builds of
// the scripts have both); elsewhere they are unknown options.
//
// Parsing only reads the arguments; nothing here touches a file.
#pragma once

#include <cstdint>
#include <string>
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
};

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
std::string helpText();

}  // namespace mabrel
