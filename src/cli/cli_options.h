// The command line of mabrel-extract, parsed into a plain struct.
//
//   mabrel-extract [-d DIR] [-s] [-l] [-q] [--any-jpeg] SOURCE...
//
// Parsing only reads the arguments; nothing here touches a file.
#pragma once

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
};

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
