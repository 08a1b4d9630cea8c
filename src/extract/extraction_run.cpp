#include "extract/extraction_run.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "extract/number_text.h"
#include "extract/read_ahead_scan.h"
#include "platform/file_access.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using Kind = RunFailure::Kind;

// A name for a file that tries whether a folder takes new files, removed at
// once: a temporary name of the writer's pattern, so that one left by a
// killed listing goes as the writer's do.
std::string probeName(const std::string& name) {
  // One generator per thread: runs of several sources at once (-j) probe
  // their folders on threads of their own.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%ld-%012llx.part", currentProcessId(),
                static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
  return "." + name.substr(0, 200) + suffix;
}

// True the first time a run of this process writes into `folder`.
bool firstRunInto(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  return seen.insert(folder).second;
}

// Carries a failure from wherever it happens to the one place in run() that
// handles it; the scanner lets it pass through unchanged.
struct Stop {
  RunFailure failure;
};

// A failure told as a subject naming the path ("… を読めません。") and the
// reason, on two lines in the window and on one in a console.
[[noreturn]] void stop(const std::string& path, const std::string& subject,
                       const std::string& reason) {
  throw Stop{RunFailure{Kind::Other, path, subject + "\n" + reason, subject + reason}};
}

[[noreturn]] void stopReading(const std::string& srcFile, const std::error_code& code) {
  stop(srcFile, srcFile + " を読めません。", systemReason(code));
}

// A failure to put something on the destination's disk. A full disk is told
// by the full-disk sentence alone in the window (with a beep); the console line
// still names what did not fit.
[[noreturn]] void stopWriting(const std::string& path, const std::string& subject,
                              const std::error_code& code) {
  const std::string reason = systemReason(code);
  if (isDiskFull(code)) throw Stop{RunFailure{Kind::DiskFull, path, reason, subject + reason}};
  stop(path, subject, reason);
}

[[noreturn]] void stopCopying(const CopyFailure& failure, const std::string& srcFile,
                              const std::string& target) {
  if (failure.shortRead()) {
    stop(srcFile, srcFile + " を読めません。", "読み込みの途中でファイルが短くなりました。");
  }
  if (failure.side() == CopyFailure::Side::Read) stopReading(srcFile, failure.code());
  stopWriting(target, target + " に書き込めません。", failure.code());
}

// text without its last `count` characters (UTF-8 sequences, not bytes), or
// nothing when it has fewer.
std::optional<std::string> dropLastCharacters(const std::string& text, int count) {
  std::size_t end = text.size();
  for (int i = 0; i < count; ++i) {
    if (end == 0) return std::nullopt;
    --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return text.substr(0, end);
}

// The subfolder is made only when nothing of its name is there; a file of its
// name is a failure here rather than at the first picture, so that the run
// says so even for a source without pictures. Unless `create` (a listing),
// nothing is made, but the folder it would go into must be there and take
// it. What is opened is checked, and the pictures are then made in that very
// folder: a symbolic link of its name is followed only when it is the user's
// own, and a folder of its name must be the user's own, since in a folder
// others may write to, theirs could send the pictures anywhere. `created`
// tells whether the run made it.
Folder openSubfolder(const std::string& parentPath, const std::string& name, bool create,
                     bool& created) {
  const std::string folder = parentPath + name;
  const std::string subject = folder + " を作成できません。";
  std::error_code code;
  const Folder parent = openFolder(parentPath, code);
  if (code) stopWriting(folder, subject, code);
  SubfolderProblem problem = SubfolderProblem::None;
  Folder opened = openSubfolder(parent, name, create, created, problem, code);
  switch (problem) {
    case SubfolderProblem::OtherUsersLink:
      stop(folder, subject, "ほかのユーザーが作ったシンボリックリンクです。");
    case SubfolderProblem::OtherUsersFolder:
      stop(folder, subject, "ほかのユーザーが作ったフォルダです。");
    case SubfolderProblem::NotAFolder:
      stop(folder, subject, "同じ名前のファイルがあります。");
    case SubfolderProblem::None:
      break;
  }
  if (code) stopWriting(folder, subject, code);
  if (!opened.isOpen()) {
    // A listing, and nothing of the name yet: the run would make it here.
    if (const std::error_code refused = probeCreate(parent, [&] { return probeName(name); }))
      stopWriting(folder, subject, refused);
  }
  return opened;
}

// A subfolder or picture name that the platform cannot create is refused
// before anything is written (Windows would refuse a device name, or quietly
// drop a trailing dot and write somewhere else).
void refuseUnusableName(const std::string& srcFile, const std::string& name) {
  if (const auto problem = nameProblem(name)) {
    stop(srcFile, srcFile + " から出力先の名前を作れません。", *problem);
  }
}

// A destination named as a device (CON on Windows) is no folder; the system
// would take the device. The verbatim \\?\ form names what it says (it can
// hold such folders), and a trailing dot or space is left to the system.
void refuseDeviceFolder(const std::string& folder) {
  if (folder.starts_with("\\\\?\\")) return;
  std::string_view name = folder;
  if (endsWithSeparator(name)) name.remove_suffix(1);
  name = name.substr(fileNameStart(name));
  if (name.empty() || name.back() == '.' || name.back() == ' ') return;
  if (const auto problem = nameProblem(name)) stop(folder, folder + " に書き込めません。", *problem);
}

Folder requireFolder(const std::string& folder) {
  std::error_code code;
  Folder opened = openFolder(folder, code);
  if (!code) return opened;
  const std::string subject = folder + " に書き込めません。";
  if (code == std::errc::not_a_directory) stop(folder, subject, "フォルダではありません。");
  stop(folder, subject, systemReason(code));
}

// Whether the system refuses `name` for its length: most file systems take
// names of up to 255 bytes (NAME_MAX); Windows counts UTF-16 units instead.
bool nameTooLong(const std::string& path, const std::string& name) {
#ifdef _WIN32
  (void)name;
  return pathTooLong(path);
#else
  (void)path;
  return name.size() > 255;
#endif
}

// What writing the picture `path` would meet, for a listing: a name the
// system takes from nobody, an older picture its user protected, a folder
// that takes no new file (tried once a run; `probed` tells whether it was).
void checkListedPicture(const Folder& folder, const std::string& path, bool& probed) {
  const std::string subject = path + " に書き込めません。";
  const std::string name = path.substr(fileNameStart(path));
  if (nameTooLong(path, name)) {
    stopWriting(path, subject, std::make_error_code(std::errc::filename_too_long));
  }
  // A subfolder the run would make has nothing in it yet, and its parent
  // was tried.
  if (!folder.isOpen()) return;
  if (const std::error_code denied = checkReplaceableIn(folder, name)) {
    stopWriting(path, subject, denied);
  }
  if (probed) return;
  probed = true;
  if (const std::error_code refused = probeCreate(folder, [&] { return probeName(name); })) {
    stopWriting(path, subject, refused);
  }
}

}  // namespace

std::optional<std::string> pictureName(const std::string& sourceName) {
  return dropLastCharacters(sourceName, 4);
}

std::string finishedStatus(std::int64_t pictures) { return strNum(pictures) + "個の作成を終了"; }

std::string destinationMessage(const std::string& destination) {
  return "作成先は、" + destination + " です。";
}

std::string RunObserver::finalMessage(const RunSummary& summary) {
  return destinationMessage(summary.destination);
}

// The scan's host while the source is scanned: every picture found is
// announced, copied out and reported; progress and event pumping go straight
// to the RunHost.
class ExtractionRun::Scan : public ScanHost {
 public:
  Scan(ExtractionRun& run, RunHost& host, std::string srcFile, std::string outBase)
      : run_(run), host_(host), srcFile_(std::move(srcFile)), outBase_(std::move(outBase)) {}
  // However the scan ends, no draft outlives it.
  ~Scan() override { run_.writer_.dropDraft(); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    deliver({number, fmt000(number), start, length, ""},
            [&](const std::string& path) { run_.writer_.write(srcFile_, start, length, path); });
  }

  // A picture from an archive member comes with its bytes, written as they
  // are; the listing names the member.
  void streamImageFound(const StreamPicture& found) override {
    deliver({found.number, fmt000(found.number), found.offset, found.bytes.size(), "",
             std::string(found.member)},
            [&](const std::string& path) { run_.writer_.writeBytes(found.bytes, path); });
  }

  // A picture that lies whole in the source is copied from there, as the
  // source's own are.
  bool takesPlacedPictures() const override { return true; }
  void placedStreamImageFound(const StreamPicture& found, std::int64_t length) override {
    const std::int64_t place = found.place;
    deliver(
        {found.number, fmt000(found.number), found.offset, length, "", std::string(found.member)},
        [&](const std::string& path) { run_.writer_.write(srcFile_, place, length, path); });
  }

  // A picture long enough to be worth it is copied while the rule still
  // looks for its end; with the rule reading ahead on its own thread, its
  // copy then keeps pace with the scan instead of following it. A picture
  // found elsewhere, or none, drops the draft.
  void pictureMayBegin(std::int64_t start, std::int64_t leastEnd) override {
    if (run_.options_.listOnly || leastEnd - start < kDraftFrom) return;
    const std::string path = outBase_ + fmt000(run_.imgCount_ + 1) + ".jpg";
    if (!run_.writer_.hasDraft(start, path)) run_.writer_.beginDraft(srcFile_, start, path);
    run_.writer_.growDraft(leastEnd);
  }

  void progress(std::int64_t value) override { host_.showProgress(value); }
  void pumpEvents() override { host_.pumpEvents(); }
  void incompleteFound(std::int64_t start) override {
    run_.notes_.add({Note::Kind::Incomplete, "", start});
    if (run_.options_.observer) run_.options_.observer->incompleteFound({start});
  }
  void noteFound(const Note& note) override { run_.notes_.add(note); }

 private:
  // Announces the picture, writes it with write(path) unless listing, and
  // reports it.
  template <typename Write>
  void deliver(FoundPicture picture, const Write& write) {
    run_.imgCount_ = picture.number;
    picture.path = outBase_ + picture.numberText + ".jpg";
    host_.setStatus("  " + picture.numberText + "個目を抽出");
    if (run_.options_.listOnly) {
      checkListedPicture(run_.folder_, picture.path, probed_);
    } else {
      try {
        write(picture.path);
      } catch (const CopyFailure& failure) {
        stopCopying(failure, srcFile_, picture.path);
      }
    }
    ++run_.written_;
    if (run_.options_.observer) run_.options_.observer->pictureFound(picture);
  }

  // Shorter pictures are copied once found; a draft of them would gain
  // little and cost a file created for every false start.
  static constexpr std::int64_t kDraftFrom = std::int64_t{8} << 20;

  ExtractionRun& run_;
  RunHost& host_;
  std::string srcFile_;
  std::string outBase_;
  bool probed_ = false;
};

ExtractionRun::ExtractionRun(ChoiceState& state, const JpegPatterns& patterns, RunOptions options)
    : state_(state),
      patterns_(patterns),
      options_(std::move(options)),
      writer_(options_.copyMethod) {}

void ExtractionRun::run(RunHost& host) {
  outcome_ = Outcome::Failed;
  imgCount_ = 0;
  written_ = 0;
  destination_.clear();
  failure_.reset();
  createdSubfolder_.clear();
  notes_.clear();
  bool pending = false;
  try {
    extract(host);
  } catch (Stop& stopped) {
    failure_ = std::move(stopped.failure);
    pending = true;
    // A failed run leaves no empty subfolder of its own making behind; one
    // holding pictures stays (removing a folder fails unless it is empty).
    // It is let go first: a folder held open may not be removed everywhere.
    writer_.useFolder(nullptr);
    folder_ = Folder();
    if (!createdSubfolder_.empty()) {
      std::error_code ignored;
      fs::remove(toPath(createdSubfolder_), ignored);
    }
  } catch (...) {
    writer_.useFolder(nullptr);
    folder_ = Folder();
    writer_.releaseBuffer();
    host.setLoadEnabled(true);
    throw;
  }
  // Clean-up, whatever happened.
  writer_.useFolder(nullptr);
  folder_ = Folder();
  writer_.releaseBuffer();
  host.setLoadEnabled(true);
  if (pending) {
    outcome_ = failure_->kind == Kind::DiskFull ? Outcome::DiskFull : Outcome::Failed;
    tellHost(host, *failure_);
  }
  if (options_.observer) {
    options_.observer->runFinished(
        RunSummary{written_, destination_, outcome_, failure_, notes_.take()});
  }
}

void ExtractionRun::extract(RunHost& host) {
  ChoiceState& s = state_;
  host.chooseSource();
  if (s.jpName.empty()) {
    outcome_ = Outcome::Cancelled;
    return;
  }
  if (s.jpName == kWindowProgramName) {
    outcome_ = Outcome::Refused;
    // Told before the clean-up, as the window's steps go.
    failure_ = RunFailure{Kind::Refused, s.jpPath + s.jpName, "おい、おい、そんなことするなよ！",
                          s.jpPath + s.jpName + ": おい、おい、そんなことするなよ！"};
    tellHost(host, *failure_);
    return;
  }

  const std::string srcFile = s.jpPath + s.jpName;
  std::optional<std::string> stem = dropLastCharacters(s.jpName, 4);
  if (!stem) {
    stop(srcFile, srcFile + " から出力先の名前を作れません。", "ファイル名が4文字より短いです。");
  }
  s.jpName = std::move(*stem) + options_.nameSuffix;
  host.setCaption("Mabrel_" + srcFile);

  if (!s.tPath.empty()) s.jpPath = s.tPath;
  // The subfolder is named as the platform makes folders: on Windows
  // "report_lo." (from "report_lo.docx") becomes "report_lo", as Explorer
  // would make it. The pictures keep the name as it is.
  const std::string subfolderName = folderName(s.jpName);
  if (!s.aDir.empty()) {
    // A name of ".." (from "...bin") would put the pictures into the
    // destination's parent, "." and "" into the destination itself: none
    // names a subfolder of its own.
    if (subfolderName.empty() || subfolderName == "." || subfolderName == "..") {
      stop(srcFile, srcFile + " から出力先の名前を作れません。",
           "サブフォルダの名前が「" + s.jpName + "」になります。");
    }
    refuseUnusableName(srcFile, subfolderName);
    s.aDir = subfolderName + kSeparator;
  }
  refuseUnusableName(srcFile, s.jpName + "_001.jpg");
  destination_ = s.jpPath + s.aDir;
  if (options_.observer) options_.observer->runStarted({srcFile, destination_});
  // A source that is not there is told as such, before the destination: in a
  // folder that is gone too, the destination next to it would be missing as
  // well, and "cannot write" would name the wrong trouble.
  {
    std::error_code code;
    if (!fs::exists(fs::status(toPath(srcFile), code))) {
      stopReading(srcFile, code ? code : std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  refuseDeviceFolder(s.jpPath);
  if (!s.aDir.empty()) {
    bool created = false;
    folder_ = openSubfolder(s.jpPath, subfolderName, !options_.listOnly, created);
    if (created) createdSubfolder_ = s.jpPath + subfolderName;
  } else {
    folder_ = requireFolder(s.jpPath);
  }
  const std::string outBase = s.jpPath + s.aDir + s.jpName + "_";
  // Temporary files that a run killed part-way left there go now; they are
  // this program's own, and nobody is writing them. Once for each folder in
  // a process: a folder of 100,000 files takes as long to look through as
  // `ls -f` takes (40 ms), which a command line of many sources into one
  // folder would pay for each.
  if (!options_.listOnly && folder_.isOpen() && firstRunInto(folder_.path())) {
    removeStaleTemporaries(folder_, PictureWriter::isTemporaryName,
                           PictureWriter::writerOfTemporary);
  }
  writer_.useFolder(folder_.isOpen() ? &folder_ : nullptr);

  host.setLoadEnabled(false);
  host.setStatus("");

  // Every later open of the source by name (the scan's, each picture's copy)
  // must find the file measured here.
  std::int64_t length = 0;
  std::optional<FilePin> pin;
  {
    std::error_code error;
    File source = openRegularFile(srcFile, error);
    const FileStatus status = error ? FileStatus() : statusOf(source, error);
    if (error) stopReading(srcFile, error);
    length = status.length;
    pin.emplace(srcFile, status.identity, std::move(source));
  }
  host.setProgressRange(0, length);
  host.showProgress(0);

  Scan scan(*this, host, srcFile, outBase);
  const auto scanSource = [&](ScanHost& into) {
    if (options_.scanRule) {
      options_.scanRule(srcFile, length, into);
    } else {
      JpegScanner(patterns_).scan(srcFile, length, into);
    }
  };
  try {
    // Copying the pictures found reads the source a second time: with a
    // second processor the scan reads on meanwhile.
    if (options_.readAhead && ReadAheadScan::worthwhile()) {
      ReadAheadScan::run(scanSource, scan);
    } else {
      scanSource(scan);
    }
  } catch (const std::system_error& e) {
    stopReading(srcFile, e.code());
  }

  host.showProgress(length);
  host.beep();
  host.setStatus(finishedStatus(imgCount_));
  // The closing message, composed by the observer from the summary so far.
  const RunSummary sofar{written_, destination_, Outcome::Finished, {}, notes_.notes()};
  host.message(options_.observer ? options_.observer->finalMessage(sofar)
                                 : destinationMessage(destination_));
  outcome_ = Outcome::Finished;
}

void ExtractionRun::tellHost(RunHost& host, const RunFailure& failure) {
  if (!options_.failuresToHost) return;
  if (failure.kind == Kind::DiskFull) host.beep();
  host.message(failure.message);
}

}  // namespace mabrel
