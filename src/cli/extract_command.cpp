#include "cli/extract_command.h"

#include <exception>
#include <filesystem>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "extract/extraction_run.h"
#include "extract/full_scan/full_scan.h"
#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "platform/windows_roots.h"

#ifndef MABREL_VERSION
#define MABREL_VERSION "unknown"
#endif

namespace mabrel {
namespace {

namespace fs = std::filesystem;

// The absolute form of a path as typed, with the system's own separator
// (a "/" typed on Windows is told as "\\"), without "." parts or a trailing
// separator. ".." stays: it means what the file system says it means, which
// may not be the folder above when links are involved.
fs::path absoluteAsTyped(const std::string& text) {
  fs::path typed = toPath(text);
  typed.make_preferred();
  if (isAbsoluteAsWritten(text)) return typed;  // already absolute, and taken as written
  // A plain relative path goes under the current folder as it is: the
  // system's absolute form of a device name ("CON") is the device itself,
  // "\\.\CON", which would be told as a folder "\CON\".
  const bool plainRelative = !typed.has_root_name() && !typed.has_root_directory();
  fs::path result;
  for (const fs::path& part : plainRelative ? fs::current_path() / typed : fs::absolute(typed)) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  return result;
}

// Everything meant for `out` has been written, or the failure is told and
// the status becomes kExitFailure.
int checkOutput(std::ostream& out, std::ostream& err, const OutputError& outError, int status) {
  out.flush();
  if (out) return status;
  std::error_code code = outError ? outError() : std::error_code();
  if (!code) code = std::make_error_code(std::errc::io_error);
  err << "mabrel-extract: 標準出力に書き込めません。" << systemReason(code) << '\n';
  err.flush();
  return kExitFailure;
}

}  // namespace

int runExtractCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      bool errIsTerminal, const OutputError& outError) {
  const ParsedCommandLine parsed = parseCommandLine(args);
  switch (parsed.action) {
    case ParsedCommandLine::Action::UsageError:
      err << "mabrel-extract: " << escapeForConsole(parsed.error) << "\n"
          << "Try 'mabrel-extract --help' for more information.\n";
      return kExitUsage;
    case ParsedCommandLine::Action::Help:
      out << helpText();
      return checkOutput(out, err, outError, kExitSuccess);
    case ParsedCommandLine::Action::Version:
      out << "mabrel-extract " << MABREL_VERSION << "\n";
      return checkOutput(out, err, outError, kExitSuccess);
    case ParsedCommandLine::Action::Run:
      break;
  }
  const CliOptions& options = parsed.options;

  ChoiceState state;
  ConsoleSettings settings;
  settings.listOnly = options.listOnly;
  settings.quiet = options.quiet;
  settings.progressBar = errIsTerminal && !options.quiet && !options.listOnly;
  settings.memberColumn = options.archives;
  ConsoleHost host(state, out, err, settings);
  const JpegPatterns patterns = buildPatterns();
  RunOptions runOptions;
  runOptions.listOnly = options.listOnly;
  runOptions.failuresToHost = false;
  runOptions.observer = &host;
  // The walk, over the archives' members too with --archives, each picture
  // decoded first with --verify. With the run's read-ahead the rule runs on a
  // thread of its own: the host reads its notes in runFinished, once the
  // source's run has ended.
  ScanChoice choice;
  choice.anyJpeg = options.anyJpeg;
  choice.archives = options.archives;
  choice.unpackLimit = options.unpackLimit;
  choice.verify = options.verify;
  runOptions.scanRule = scanRuleFor(choice, patterns, host.checkNotes());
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
  return checkOutput(out, err, outError, host.anyFailure() ? kExitFailure : kExitSuccess);
}

}  // namespace mabrel
