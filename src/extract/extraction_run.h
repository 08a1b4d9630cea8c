// ExtractionRun: one execution of the "load file" command.
//
// The run asks its RunHost for a source (the chooser), works out where the
// pictures go from the ChoiceState, scans the source with a scanning rule
// (JpegScanner's by default), copies every picture found to a numbered ".jpg"
// file, and reports the count and the destination. It reaches its user
// interface only through RunHost, so the window, the command-line front end
// and the tests drive the same code.
//
// No failure escapes run(): a source that cannot be read, a destination that
// cannot be made, a write that fails all end the run with one message naming
// the path and the system's reason, after the clean-up that enables the load
// button again. A full disk beeps and shows its own message. Whatever ends a
// run, the pictures written before it stay, none is left half-written, and a
// subfolder the run made stays only if a picture went into it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extract/jpeg_scanner.h"
#include "extract/note_text.h"
#include "extract/picture_writer.h"
#include "extract/run_host.h"
#include "extract/run_notes.h"
#include "settings/choice_state.h"

namespace mabrel {

// The window program's own file name: a source of exactly this name is
// refused, so the program is never asked to take itself apart.
#ifdef _WIN32
inline constexpr std::string_view kWindowProgramName = "Mabrel.exe";
#else
inline constexpr std::string_view kWindowProgramName = "Mabrel";
#endif

// Why a run stopped before its summary.
struct RunFailure {
  enum class Kind {
    Refused,   // the source is the program itself
    DiskFull,  // a picture did not fit on the destination's disk
    Other,     // anything else: reading, creating a folder, writing, a bad name
  };
  Kind kind = Kind::Other;
  // The file or folder concerned.
  std::string path;
  // What the window shows, exactly.
  std::string message;
  // The same on one line, always naming the path, for consoles.
  std::string line;
};

// One picture as the run found it.
struct FoundPicture {
  std::int64_t number = 0;  // 1, 2, ...
  std::string numberText;   // as in the file name: "001"
  std::int64_t offset = 0;  // of its first byte in the source, from 0
  std::int64_t length = 0;  // in bytes
  std::string path;         // the file it goes to (or would go to)
  // Where in the source it was found: an archive member's path, nested ones
  // joined with '/' (offset then counts in the member); "" for the source's
  // own bytes.
  std::string member = {};
};

// How a run ended.
enum class RunOutcome {
  NotRun,     // run() has not been called
  Cancelled,  // the chooser left no source
  Refused,
  Finished,  // every step done, summary shown
  Failed,
  DiskFull,
};

// A run that has its source and knows where the pictures go, before it
// creates or reads anything.
struct RunStart {
  std::string source;       // the source's full path
  std::string destination;  // the folder the pictures go to, ending in a separator
};

// A picture the rule found but could not find whole; nothing is written.
struct IncompletePicture {
  std::int64_t offset = 0;  // of its first byte in the source, from 0
};

// What a run did, told once at its end.
struct RunSummary {
  std::int64_t pictures = 0;  // written (in list mode: found), so far if it failed
  std::string destination;    // as in RunStart; empty if the run stopped before it
  RunOutcome outcome = RunOutcome::NotRun;
  std::optional<RunFailure> failure;  // why it stopped, for Refused, Failed and DiskFull
  // What the rule found besides the pictures, in the order it arose: the
  // source's own incomplete pictures (Note::Kind::Incomplete, member "") and
  // whatever else the rule told (ScanHost::noteFound). Front ends make lines
  // of them with noteLines (note_text.h).
  Notes notes = {};
};

// Optional listener of a run, for front ends that show the run's results in
// their own way rather than through RunHost. Calls are made on the run's
// thread, between the host's calls: runStarted (unless the run stops before:
// cancelled, refused, a name that gives no output name), pictureFound and
// incompleteFound in file order, finalMessage once the scan has ended whole,
// then runFinished for every run that does not end in an exception.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void runStarted(const RunStart& start) = 0;
  // After a picture has been written whole; in list mode instead of writing.
  virtual void pictureFound(const FoundPicture& picture) = 0;
  virtual void incompleteFound(const IncompletePicture& picture) = 0;
  // The text of the message that closes a finished run (RunHost::message),
  // made from the run's summary as it then stands (outcome Finished, before
  // the clean-up): by default the destination alone.
  virtual std::string finalMessage(const RunSummary& summary);
  // After the run's clean-up, and after the host has been told of a failure.
  virtual void runFinished(const RunSummary& summary) = 0;
};

// The texts of a finished run's summary, for the status line and the closing
// message: " 5個の作成を終了" and "作成先は、DESTINATION です。".
std::string finishedStatus(std::int64_t pictures);
std::string destinationMessage(const std::string& destination);

// The NAME a source's pictures are named after (NAME_001.jpg): its file name
// without its last four characters; nothing when it has fewer.
std::optional<std::string> pictureName(const std::string& sourceName);

// A scanning rule: reports every picture within the first `length` bytes of
// the file `path` to `host`, as JpegScanner::scan does. Throws
// std::system_error for a source it cannot read.
using ScanRule = std::function<void(const std::string& path, std::int64_t length, ScanHost& host)>;

struct RunOptions {
  // Find and report the pictures, but create no folder and write no file. The
  // destination is checked as the run would check it before writing (there,
  // a folder; no file where the subfolder goes, and a folder for it to go
  // into), and fails the same way.
  bool listOnly = false;
  // Tell the host about failures (message, and beep for a full disk), as the
  // window does. A console front end that reports failures through the
  // observer turns this off.
  bool failuresToHost = true;
  // Not owned; must outlive every call of run(). May be null.
  RunObserver* observer = nullptr;
  // Empty: JpegScanner with the run's patterns.
  ScanRule scanRule = {};
  CopyMethod copyMethod = CopyMethod::Auto;
  // Goes after the NAME the pictures and the subfolder are named after
  // ("~2": a~2_001.jpg); the command line's way of keeping the sources of
  // one call apart. The window leaves it empty.
  std::string nameSuffix = {};
  // Let the rule read on, on a thread of its own, while the pictures it has
  // found are copied (ReadAheadScan). The host sees the same calls either
  // way; what differs is when a source changed under the run is noticed,
  // since the rule may have read past the point the host has been told of.
  bool readAhead = true;
};

class ExtractionRun {
 public:
  using Outcome = RunOutcome;

  // `state` and `patterns` are not owned and must outlive the run object.
  ExtractionRun(ChoiceState& state, const JpegPatterns& patterns, RunOptions options = {});

  // Performs one run with `host`. Changes the ChoiceState as a run does: after
  // the source is taken, jpName loses its last four characters and jpPath
  // holds the effective destination; in subfolder mode aDir holds the
  // subfolder's name and a separator. Exceptions other than file-system
  // failures (say, one the host throws to unwind) propagate after the
  // clean-up.
  void run(RunHost& host);

  Outcome outcome() const { return outcome_; }
  // Pictures found by the last run (so far, if it failed).
  std::int64_t imageCount() const { return imgCount_; }

 private:
  class Scan;

  void extract(RunHost& host);
  void tellHost(RunHost& host, const RunFailure& failure);

  ChoiceState& state_;
  const JpegPatterns& patterns_;
  RunOptions options_;
  PictureWriter writer_;
  Outcome outcome_ = Outcome::NotRun;
  std::int64_t imgCount_ = 0;
  // Pictures written whole (in list mode: reported).
  std::int64_t written_ = 0;
  std::string destination_;
  std::optional<RunFailure> failure_;
  std::string createdSubfolder_;
  NoteList notes_;
  // The folder the pictures go to, held open while the run writes there.
  Folder folder_;
};

}  // namespace mabrel
