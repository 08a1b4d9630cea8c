#include "cli/extract_command.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/held_output.h"
#include "cli/name_claims.h"
#include "cli/source_list.h"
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

// Sources shorter than this are scanned without reading ahead.
constexpr std::uintmax_t kReadAheadFrom = std::uintmax_t{4} << 20;

// A source as it will run: where it comes from, and what its NAME gets.
struct PlannedSource {
  SourceItem item;
  std::string suffix;   // NameClaims' "~2", or ""
  std::string renamed;  // the NAME with it, when there is one
};

// The sources in the order they run, each NAME claimed in that order.
std::vector<PlannedSource> planSources(const CliOptions& options, const std::string& destination) {
  std::vector<PlannedSource> planned;
  NameClaims claims;
  for (SourceItem& item : listSources(options.sources, options.recursive)) {
    PlannedSource source{std::move(item), {}, {}};
    if (source.item.failure.empty()) {
      try {
        const fs::path path = absoluteAsTyped(source.item.path);
        // A source that gives no NAME fails in its run, claiming nothing.
        if (const auto name = pictureName(fromPath(path.filename()))) {
          source.suffix = claims.claim(
              destination.empty() ? withSeparator(fromPath(path.parent_path())) : destination,
              *name);
          if (!source.suffix.empty()) source.renamed = *name + source.suffix;
        }
      } catch (const std::exception&) {
        // Its run tells the same failure.
      }
    }
    planned.push_back(std::move(source));
  }
  return planned;
}

// What every source's run shares.
struct CommandContext {
  const CliOptions& options;
  const std::string& destination;
  const JpegPatterns& patterns;
  ConsoleSettings settings;
};

// Runs one source with `host`, which tells what it did.
void runSource(const CommandContext& context, const PlannedSource& source, ChoiceState& state,
               ConsoleHost& host) {
  if (!source.item.failure.empty()) {
    host.reportFailure(source.item.failure);
    return;
  }
  const CliOptions& options = context.options;
  RunOptions runOptions;
  runOptions.listOnly = options.listOnly;
  runOptions.failuresToHost = false;
  runOptions.observer = &host;
  runOptions.nameSuffix = source.suffix;
  // Reading ahead costs a thread per source, which a small source (one of
  // many documents, say) never pays back: it is read in a block or two. Not
  // so a small archive, whose members may inflate to any size.
  if (!options.archives) {
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(toPath(source.item.path), unknown);
    runOptions.readAhead = unknown || size >= kReadAheadFrom;
  }
  // The walk, over the archives' members too with --archives, each picture
  // decoded first with --verify; its notes reach the host in the run's
  // summary.
  ScanChoice choice;
  choice.anyJpeg = options.anyJpeg;
  choice.archives = options.archives;
  choice.unpackLimit = options.unpackLimit;
  choice.verify = options.verify;
  runOptions.scanRule = scanRuleFor(choice, context.patterns);
  ExtractionRun run(state, context.patterns, runOptions);

  // A run changes the choices (aDir becomes the subfolder's name), so every
  // source starts again from the options.
  state.tPath = context.destination;
  state.aDir = options.subfolder ? "1" : "";
  const std::string& typed = source.item.path;
  try {
    const fs::path path = absoluteAsTyped(typed);
    host.setSource(withSeparator(fromPath(path.parent_path())), fromPath(path.filename()),
                   source.renamed);
    run.run(host);
    host.finishProgress();
    if (run.outcome() == ExtractionRun::Outcome::Cancelled) {
      // Only a path without a file name (the root) leaves the name empty.
      host.reportFailure(typed + " を読めません。" +
                         systemReason(std::make_error_code(std::errc::is_a_directory)));
    }
  } catch (const std::exception& e) {
    host.reportFailure(typed + ": " + e.what());
  }
}

// Runs the sources one after another, printing as they go; true when any
// failed.
bool runInTurn(const CommandContext& context, const std::vector<PlannedSource>& sources,
               std::ostream& out, std::ostream& err) {
  ChoiceState state;
  ConsoleHost host(state, out, err, context.settings);
  for (const PlannedSource& source : sources) runSource(context, source, state, host);
  return host.anyFailure();
}

// Runs the sources `jobs` at once, each printing into a HeldOutput that is
// replayed whole in the sources' order as soon as those before it are; true
// when any failed. The worker that finishes the source printed next prints
// it and every finished one after it, so no thread waits to print and no
// wake-up is spent on thousands of small sources. Workers keep at most
// kAhead sources per job beyond the one printed next, which bounds what is
// held.
bool runAtOnce(const CommandContext& context, const std::vector<PlannedSource>& sources,
               unsigned jobs, std::ostream& out, std::ostream& err) {
  constexpr std::size_t kAhead = 16;
  struct Slot {
    HeldOutput output;
    bool failed = false;
    bool done = false;
  };
  const std::size_t count = sources.size();
  std::vector<std::unique_ptr<Slot>> slots(count);
  std::mutex mutex;
  std::condition_variable roomChanged;
  std::size_t next = 0;     // the next source a worker takes
  std::size_t printed = 0;  // sources printed so far
  bool printing = false;    // a worker is printing
  std::size_t waiting = 0;  // workers waiting for room
  bool anyFailure = false;
  ConsoleSettings settings = context.settings;
  settings.progressBar = false;  // one bar cannot show several sources

  const auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      while (next < count && next >= printed + kAhead * jobs) {
        ++waiting;
        roomChanged.wait(lock);
        --waiting;
      }
      if (next >= count) return;
      const std::size_t index = next++;
      slots[index] = std::make_unique<Slot>();
      Slot& slot = *slots[index];
      lock.unlock();
      {
        ChoiceState state;
        ConsoleHost host(state, slot.output.out(), slot.output.err(), settings);
        runSource(context, sources[index], state, host);
        slot.failed = host.anyFailure();
      }
      lock.lock();
      slot.done = true;
      if (printing || index != printed) continue;
      printing = true;
      const std::size_t before = printed;
      while (printed < count && slots[printed] && slots[printed]->done) {
        std::unique_ptr<Slot> ready = std::move(slots[printed]);
        lock.unlock();
        ready->output.replay(out, err);
        const bool failed = ready->failed;
        ready.reset();
        lock.lock();
        anyFailure = anyFailure || failed;
        ++printed;
      }
      printing = false;
      if (waiting > 0 && printed > before) roomChanged.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < jobs; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  return anyFailure;
}

}  // namespace

int runExtractCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      bool errIsTerminal, const OutputError& outError, HelpLanguage helpLanguage) {
  const ParsedCommandLine parsed = parseCommandLine(args);
  switch (parsed.action) {
    case ParsedCommandLine::Action::UsageError:
      err << "mabrel-extract: " << escapeForConsole(parsed.error) << "\n"
          << "Try 'mabrel-extract --help' for more information.\n";
      return kExitUsage;
    case ParsedCommandLine::Action::Help:
      out << helpText(helpLanguage);
      return checkOutput(out, err, outError, kExitSuccess);
    case ParsedCommandLine::Action::Version:
      out << "mabrel-extract " << MABREL_VERSION << "\n";
      return checkOutput(out, err, outError, kExitSuccess);
    case ParsedCommandLine::Action::Run:
      break;
  }
  const CliOptions& options = parsed.options;

  ConsoleSettings settings;
  settings.listOnly = options.listOnly;
  settings.quiet = options.quiet;
  settings.progressBar = errIsTerminal && !options.quiet && !options.listOnly;
  settings.memberColumn = options.archives;

  std::string destination;
  if (!options.destination.empty()) {
    try {
      destination = withSeparator(fromPath(absoluteAsTyped(options.destination)));
    } catch (const std::exception& e) {
      ChoiceState state;
      ConsoleHost(state, out, err, settings).reportFailure(options.destination + ": " + e.what());
      return kExitFailure;
    }
  }

  const std::vector<PlannedSource> sources = planSources(options, destination);
  const JpegPatterns patterns = buildPatterns();
  const CommandContext context{options, destination, patterns, settings};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(options.jobs != 0 ? options.jobs : cores, sources.size()));
  const bool failed = jobs <= 1 ? runInTurn(context, sources, out, err)
                                : runAtOnce(context, sources, jobs, out, err);
  return checkOutput(out, err, outError, failed ? kExitFailure : kExitSuccess);
}

}  // namespace mabrel
