#include "cli/extract_command.h"

#include <exception>
#include <filesystem>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "extract/any_jpeg_scanner.h"
#include "extract/extraction_run.h"
#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "platform/windows_roots.h"

#ifndef MABREL_VERSION
#define MABREL_VERSION "unknown"
#endif

namespace mabrel {
namespace {

namespace fs = std::filesystem;

// The absolute form of a path as typed, without "." parts or a trailing
// separator. ".." stays: it means what the file system says it means, which
// may not be the folder above when links are involved.
fs::path absoluteAsTyped(const std::string& text) {
  if (isAbsoluteAsWritten(text)) return toPath(text);  // already absolute, and taken as written
  fs::path result;
  for (const fs::path& part : fs::absolute(toPath(text))) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  return result;
}

}  // namespace

int runExtractCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      bool errIsTerminal) {
  const ParsedCommandLine parsed = parseCommandLine(args);
  switch (parsed.action) {
    case ParsedCommandLine::Action::UsageError:
      err << "mabrel-extract: " << parsed.error << "\n"
          << "Try 'mabrel-extract --help' for more information.\n";
      return kExitUsage;
    case ParsedCommandLine::Action::Help:
      out << helpText();
      return kExitSuccess;
    case ParsedCommandLine::Action::Version:
      out << "mabrel-extract " << MABREL_VERSION << "\n";
      return kExitSuccess;
    case ParsedCommandLine::Action::Run:
      break;
  }
  const CliOptions& options = parsed.options;

  ChoiceState state;
  ConsoleSettings settings;
  settings.listOnly = options.listOnly;
  settings.quiet = options.quiet;
  settings.progressBar = errIsTerminal && !options.quiet && !options.listOnly;
  ConsoleHost host(state, out, err, settings);
  const JpegPatterns patterns = buildPatterns();
  RunOptions runOptions;
  runOptions.listOnly = options.listOnly;
  runOptions.failuresToHost = false;
  runOptions.observer = &host;
  if (options.anyJpeg) {
    runOptions.scanRule = [&host](const std::string& path, std::int64_t length, ScanHost& scan) {
      AnyJpegScanner().scan(path, length, scan,
                            [&host](std::int64_t start) { host.incompleteFound(start); });
    };
  }
  ExtractionRun run(state, patterns, runOptions);

  std::string destination;
  if (!options.destination.empty()) {
    try {
      destination = withSeparator(fromPath(absoluteAsTyped(options.destination)));
    } catch (const std::exception& e) {
      host.reportFailure(options.destination + ": " + e.what());
      return kExitFailure;
    }
  }

  for (const std::string& source : options.sources) {
    // A run changes the choices (aDir becomes the subfolder's name), so every
    // source starts again from the options.
    state.tPath = destination;
    state.aDir = options.subfolder ? "1" : "";
    try {
      const fs::path path = absoluteAsTyped(source);
      host.setSource(withSeparator(fromPath(path.parent_path())), fromPath(path.filename()));
      run.run(host);
      host.finishProgress();
      if (run.outcome() == ExtractionRun::Outcome::Cancelled) {
        // Only a path without a file name (the root) leaves the name empty.
        host.reportFailure(source + " を読めません。" +
                           systemReason(std::make_error_code(std::errc::is_a_directory)));
      }
    } catch (const std::exception& e) {
      host.reportFailure(source + ": " + e.what());
    }
  }
  out.flush();
  return host.anyFailure() ? kExitFailure : kExitSuccess;
}

}  // namespace mabrel
