/*
 * Turns a run's calls into console text: listings and summaries on out_, a listing's notes,
 * failures and a one-line progress bar on err_. setSource must come before the run, since
 * chooseSource copies the stored folder and name into the shared choice state. Progress calls and
 * found pictures update numbers and mark the bar dirty; maybeDraw decides when they reach the
 * terminal. Before a summary or a failure is printed, finishProgress closes the bar's line.
 */
#include "cli/console_host.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/console_text.h"
#include "cli/name_claims.h"
#include "extract/note_text.h"
#include "extract/number_text.h"

namespace mabrel {

ConsoleHost::ConsoleHost(ChoiceState& state, std::ostream& out, std::ostream& err,
                         ConsoleSettings settings, Clock clock)
    : state_(state), out_(out), err_(err), settings_(settings), clock_(std::move(clock)) {}

void ConsoleHost::setSource(std::string folder, std::string name, std::string renamed) {
  folder_ = std::move(folder);
  name_ = std::move(name);
  renamed_ = std::move(renamed);
}

void ConsoleHost::chooseSource() {
  state_.jpPath = folder_;
  state_.jpName = name_;
}

void ConsoleHost::runStarted(const RunStart& start) {
  source_ = start.source;
  pictures_ = 0;
}

void ConsoleHost::runFinished(const RunSummary& summary) {
  // Failures come before the quiet check, so they are printed in quiet mode too.
  if (summary.failure) {
    reportFailure(summary.failure->line);
    return;
  }
  if (summary.outcome != RunOutcome::Finished || settings_.quiet) return;
  const std::vector<std::string> notes = noteLines(summary.notes, escapeForConsole);
  if (settings_.listOnly) {
    // Standard output holds the listing alone; each note names its source,
    // which the listing's paths do not always show.
    if (!renamed_.empty()) {
      // Both streams may end on the same terminal; flushing out_ first keeps the listing's lines
      // ahead of the note.
      out_.flush();
      err_ << escapeForConsole(source_) << ':' << escapeForConsole(renamedNote(renamed_)) << '\n';
      err_.flush();
    }
    for (const std::string& note : notes) {
      out_.flush();
      err_ << escapeForConsole(source_) << ':' << note << '\n';
      err_.flush();
    }
    return;
  }
  finishProgress();
  out_ << finishedStatus(summary.pictures) << '\n';
  if (!renamed_.empty()) out_ << escapeForConsole(renamedNote(renamed_)) << '\n';
  for (const std::string& note : notes) out_ << note << '\n';
  out_ << destinationMessage(escapeForConsole(summary.destination)) << '\n';
  out_.flush();
}

void ConsoleHost::setProgressRange(std::int64_t min, std::int64_t max) {
  min_ = min;
  max_ = max;
  value_ = min;
  started_ = clock_();
}

void ConsoleHost::showProgress(std::int64_t value) {
  value_ = value;
  barDirty_ = true;
  maybeDraw();
}

void ConsoleHost::pictureFound(const FoundPicture& picture) {
  ++pictures_;
  // The bar shows the count, so it is stale even if the position has not moved; the next
  // showProgress or pumpEvents can draw it.
  barDirty_ = true;
  if (settings_.listOnly) {
    out_ << picture.numberText << '\t' << picture.offset << '\t' << picture.length << '\t'
         << escapeForConsole(picture.path);
    if (settings_.memberColumn) out_ << '\t' << escapeForConsole(picture.member);
    out_ << '\n';
  }
}

void ConsoleHost::reportFailure(const std::string& line) {
  anyFailure_ = true;
  finishProgress();
  out_.flush();
  err_ << "mabrel-extract: " << escapeForConsole(line) << '\n';
  err_.flush();
}

void ConsoleHost::maybeDraw() {
  if (!settings_.progressBar || !barDirty_) return;
  const auto now = clock_();
  // The first bar is drawn at once. Later, a report 40 ms after a drawing is held back but leaves
  // barDirty_ set, so a call at 100 ms still shows it.
  if (barShowing_ && now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  draw();
}

void ConsoleHost::finishProgress() {
  if (!barShowing_) return;
  // Skips the interval check, so the last numbers stay on screen even if maybeDraw had held them
  // back.
  draw();
  err_ << '\n';
  err_.flush();
  barShowing_ = false;
}

void ConsoleHost::draw() {
  constexpr int kWidth = 30;
  const std::int64_t span = std::max<std::int64_t>(max_ - min_, 0);
  // While a picture is carried the run may report less than it has read, even
  // below the start; the bar never shows outside its range.
  const std::int64_t done = std::clamp<std::int64_t>(value_ - min_, 0, span);
  // With a range of 0 to 200 and a value of 50 the fraction is 0.25: 7 of 30 cells (7.5 cut down)
  // and 25%. An empty range counts as complete, which avoids dividing by zero.
  const double fraction = span == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(span);
  const int filled = static_cast<int>(fraction * kWidth);
  const double seconds = std::chrono::duration<double>(clock_() - started_).count();
  const std::string speed =
      seconds > 0 ? humanSize(static_cast<double>(done) / seconds) + "/s" : "-";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  // The carriage return rewrites the same line; the closing escape sequence erases what a longer
  // earlier bar left behind.
  err_ << '\r' << '[' << std::string(static_cast<std::size_t>(filled), '#')
       << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << percent << "  "
       << humanSize(static_cast<double>(done)) << " / " << humanSize(static_cast<double>(span))
       << "  " << speed << "  " << pictures_ << "個"
       << "\x1b[K";
  err_.flush();
  barShowing_ = true;
  barDirty_ = false;
}

}  // namespace mabrel
