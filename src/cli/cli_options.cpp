#include "cli/cli_options.h"

namespace mabrel {
namespace {

ParsedCommandLine usageError(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::UsageError;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  using Action = ParsedCommandLine::Action;
  ParsedCommandLine parsed;
  CliOptions& o = parsed.options;
  bool optionsEnded = false;

  auto setDestination = [&](const std::string& value, const std::string& option) {
    if (value.empty()) return "option '" + option + "' needs a folder that is not empty";
    o.destination = value;
    return std::string();
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (arg.empty()) return usageError("a SOURCE is empty");
      o.sources.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      if (name == "--help" || name == "--version") {
        if (equals != std::string::npos) return usageError("option '" + name + "' takes no value");
        parsed.action = name == "--help" ? Action::Help : Action::Version;
        return parsed;
      }
      if (name == "--dest") {
        std::string value;
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return usageError("option '--dest' needs a folder");
        }
        if (auto error = setDestination(value, name); !error.empty()) return usageError(error);
        continue;
      }
      bool* flag = name == "--subfolder"  ? &o.subfolder
                   : name == "--list"     ? &o.listOnly
                   : name == "--quiet"    ? &o.quiet
                   : name == "--any-jpeg" ? &o.anyJpeg
                                          : nullptr;
      if (!flag) return usageError("unknown option '" + name + "'");
      if (equals != std::string::npos) return usageError("option '" + name + "' takes no value");
      *flag = true;
      continue;
    }
    // A group of short options.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'h') {
        parsed.action = Action::Help;
        return parsed;
      }
      if (c == 'd') {
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return usageError("option '-d' needs a folder");
        }
        if (auto error = setDestination(value, "-d"); !error.empty()) return usageError(error);
        break;
      }
      bool* flag = c == 's' ? &o.subfolder : c == 'l' ? &o.listOnly : c == 'q' ? &o.quiet : nullptr;
      if (!flag) return usageError(std::string("unknown option '-") + c + "'");
      *flag = true;
    }
  }
  if (o.sources.empty()) return usageError("no SOURCE given");
  return parsed;
}

std::string helpText() {
  return "Usage: mabrel-extract [-d DIR] [-s] [-l] [-q] [--any-jpeg] SOURCE...\n"
         "Saves every JFIF picture stored byte for byte inside each SOURCE as a\n"
         "numbered .jpg file: NAME_001.jpg, NAME_002.jpg, ... where NAME is the\n"
         "source's file name without its last four characters.\n"
         "\n"
         "  -d, --dest DIR    put the pictures into DIR (default: next to each source)\n"
         "  -s, --subfolder   put each source's pictures into a subfolder NAME\n"
         "  -l, --list        write nothing; print one line per picture: number,\n"
         "                    offset of its first byte (from 0), length in bytes,\n"
         "                    and the path it would be written to, tab-separated;\n"
         "                    a destination the run would refuse fails the same way\n"
         "  -q, --quiet       print errors only\n"
         "      --any-jpeg    find every JPEG picture of any kind (progressive,\n"
         "                    greyscale, Exif, ...) by walking its segments, each\n"
         "                    whole; incomplete ones are not written, only counted\n"
         "                    and named by the offset of their first byte\n"
         "  -h, --help        print this help and exit\n"
         "      --version     print the version and exit\n"
         "\n"
         "Sources are processed in turn; one that fails is reported and the\n"
         "others still run. Settings of the window program are neither read nor\n"
         "written.\n"
         "\n"
         "In everything printed, control characters, bytes that are not UTF-8 and\n"
         "backslashes within names are shown escaped as in C (\\n, \\t, \\x1b, \\\\),\n"
         "so that every listing line is one picture and no name reaches the\n"
         "terminal raw.\n"
         "\n"
         "Exit status: 0 when every source ran, 1 when any failed or standard output\n"
         "could not be written, 2 for a usage error.\n";
}

}  // namespace mabrel
