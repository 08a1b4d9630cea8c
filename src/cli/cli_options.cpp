#include "cli/cli_options.h"

#include <optional>

namespace mabrel {
namespace {

ParsedCommandLine usageError(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::UsageError;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

std::int64_t parseSize(const std::string& text) {
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (value > (std::int64_t{1} << 50)) return -1;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return -1;
  const std::string unit = text.substr(digits);
  if (unit.empty()) return value;
  static const std::string kUnits = "KMGT";
  const std::size_t power = unit.size() == 1 ? kUnits.find(unit[0]) : std::string::npos;
  if (power == std::string::npos) return -1;
  for (std::size_t i = 0; i <= power; ++i) {
    if (value > (std::int64_t{1} << 52)) return -1;
    value *= 1024;
  }
  return value;
}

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
      // A long option's value: after "=", or the next argument.
      auto value = [&]() -> std::optional<std::string> {
        if (equals != std::string::npos) return arg.substr(equals + 1);
        if (i + 1 < args.size()) return args[++i];
        return std::nullopt;
      };
      if (name == "--dest") {
        const auto folder = value();
        if (!folder) return usageError("option '--dest' needs a folder");
        if (auto error = setDestination(*folder, name); !error.empty()) return usageError(error);
        continue;
      }
#ifdef MABREL_HAVE_ARCHIVES
      if (name == "--unpack-limit") {
        const auto size = value();
        if (!size) return usageError("option '--unpack-limit' needs a size");
        o.unpackLimit = parseSize(*size);
        if (o.unpackLimit < 0) {
          return usageError("option '--unpack-limit' needs a size such as 4G, not '" + *size + "'");
        }
        continue;
      }
#endif
      bool* flag = name == "--subfolder"  ? &o.subfolder
                   : name == "--list"     ? &o.listOnly
                   : name == "--quiet"    ? &o.quiet
                   : name == "--any-jpeg" ? &o.anyJpeg
#ifdef MABREL_HAVE_ARCHIVES
                   : name == "--archives" ? &o.archives
#endif
#ifdef MABREL_HAVE_VERIFY
                   : name == "--verify" ? &o.verify
#endif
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
  if (o.archives) o.anyJpeg = true;
  return parsed;
}

std::string helpText() {
  return "Usage: mabrel-extract [-d DIR] [-s] [-l] [-q] [--any-jpeg] SOURCE...\n"
#if defined(MABREL_HAVE_ARCHIVES) && defined(MABREL_HAVE_VERIFY)
         "       mabrel-extract [OPTION]... [--archives [--unpack-limit SIZE]] [--verify]\n"
         "                      SOURCE...\n"
#elif defined(MABREL_HAVE_ARCHIVES)
         "       mabrel-extract [OPTION]... [--archives [--unpack-limit SIZE]] SOURCE...\n"
#elif defined(MABREL_HAVE_VERIFY)
         "       mabrel-extract [OPTION]... [--verify] SOURCE...\n"
#endif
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
#ifdef MABREL_HAVE_ARCHIVES
         "      --archives    also look inside the archives and compressed streams\n"
         "                    in each SOURCE (zip, DOCX, EPUB, 7z, RAR, tar, ISO,\n"
         "                    gzip, xz, ...; inside each other too), as --any-jpeg;\n"
         "                    the listing gets a fifth column, the member's path\n"
         "      --unpack-limit SIZE  decompress at most SIZE bytes per SOURCE (K, M,\n"
         "                    G, T: powers of 1024; default ten times the source's\n"
         "                    size, at least 1G)\n"
#endif
#ifdef MABREL_HAVE_VERIFY
         "      --verify      decode every picture before writing it; one that does\n"
         "                    not decode cleanly is not written, only counted and\n"
         "                    named; kinds the decoder cannot read (hierarchical;\n"
         "                    12-bit and lossless with TurboJPEG 2) and pictures\n"
         "                    past its bounds are written unchecked and counted\n"
#endif
#ifndef MABREL_HAVE_ARCHIVES
         "      (--archives is left out: this build was made without libarchive)\n"
#endif
#ifndef MABREL_HAVE_VERIFY
         "      (--verify is left out: this build was made without TurboJPEG)\n"
#endif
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
