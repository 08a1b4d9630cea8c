// The console host: what a run prints on each stream, and how often the
// progress bar is redrawn.
#include "cli/console_host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "extract/note_text.h"

namespace mabrel {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

// The summary of a run into /out/ that wrote `pictures` pictures, with the
// source's own incomplete pictures at `incomplete` and then `notes`.
RunSummary finished(std::int64_t pictures, const std::vector<std::int64_t>& incomplete = {},
                    const Notes& notes = {}) {
  NoteList list;
  for (const std::int64_t offset : incomplete) list.add({Note::Kind::Incomplete, "", offset});
  for (const Note& note : notes) list.add(note);
  return {pictures, "/out/", RunOutcome::Finished, std::nullopt, list.take()};
}

class ConsoleHostTest : public ::testing::Test {
 protected:
  ConsoleHost make(ConsoleSettings settings) {
    return ConsoleHost(state, out, err, settings, [this] { return now; });
  }

  ChoiceState state;
  std::ostringstream out;
  std::ostringstream err;
  TimePoint now{};
};

TEST_F(ConsoleHostTest, ChooseSourceHandsOverTheSource) {
  ConsoleHost host = make({});
  host.setSource("/in/", "photos.lzh");
  host.chooseSource();
  EXPECT_EQ(state.jpPath, "/in/");
  EXPECT_EQ(state.jpName, "photos.lzh");
}

TEST_F(ConsoleHostTest, BarIsRedrawnAtMostTenTimesASecond) {
  ConsoleHost host = make({.progressBar = true});
  host.setProgressRange(0, 1000);
  host.showProgress(0);  // the first value shows at once
  for (int ms = 1; ms <= 1000; ++ms) {
    now += 1ms;
    host.showProgress(ms);
    host.pumpEvents();
  }
  // 1000 reports over one second: the first draw and one per 100 ms after it.
  EXPECT_EQ(count(err.str(), "\r"), 11u);
  host.finishProgress();
  EXPECT_EQ(count(err.str(), "\r"), 12u);
  EXPECT_EQ(err.str().back(), '\n');
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConsoleHostTest, BarShowsPositionPercentSpeedAndPictures) {
  ConsoleHost host = make({.progressBar = true});
  host.setProgressRange(0, 4 << 20);
  now += 500ms;
  for (int i = 0; i < 3; ++i) host.pictureFound(FoundPicture{});
  host.showProgress(1 << 20);
  EXPECT_EQ(err.str(),
            "\r[#######-----------------------]  25%  1.0 MiB / 4.0 MiB  2.0 MiB/s  3個\x1b[K");
}

TEST_F(ConsoleHostTest, BarStaysInsideItsRange) {
  ConsoleHost host = make({.progressBar = true});
  host.setProgressRange(0, 1000);
  host.showProgress(-400);  // a carried picture's report
  EXPECT_NE(err.str().find("]   0%  0 B / 1000 B"), std::string::npos) << err.str();
  now += 1s;
  host.showProgress(5000);
  EXPECT_NE(err.str().find("] 100%  1000 B / 1000 B"), std::string::npos) << err.str();
}

TEST_F(ConsoleHostTest, NoBarUnlessAsked) {
  ConsoleHost host = make({});
  host.setProgressRange(0, 1000);
  host.showProgress(500);
  host.pumpEvents();
  host.finishProgress();
  EXPECT_EQ(err.str(), "");
}

TEST_F(ConsoleHostTest, SummaryAndDestinationGoToStandardOutput) {
  ConsoleHost host = make({.progressBar = true});
  host.runStarted({"/in/photos.zip", "/out/"});
  host.setProgressRange(0, 10);
  host.showProgress(10);
  // The window's texts are not the console's: it prints from the summary.
  host.setStatus("ignored");
  host.message("ignored");
  EXPECT_EQ(out.str(), "");
  host.runFinished(finished(2));
  EXPECT_EQ(out.str(), " 2個の作成を終了\n作成先は、/out/ です。\n");
  EXPECT_EQ(err.str().back(), '\n') << "the bar's line ends before the summary";
}

TEST_F(ConsoleHostTest, IncompletePicturesAreNamedAfterTheSummary) {
  ConsoleHost host = make({});
  host.runStarted({"/in/photos.zip", "/out/"});
  host.runFinished(finished(3, {123, 4567}));
  EXPECT_EQ(out.str(),
            " 3個の作成を終了\n 2個は不完全なため作成しませんでした: 123, 4567\n"
            "作成先は、/out/ です。\n");
  // The next source starts with none.
  out.str("");
  host.runStarted({"/in/more.zip", "/out/"});
  host.runFinished(finished(0));
  EXPECT_EQ(out.str(), " 0個の作成を終了\n作成先は、/out/ です。\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(ConsoleHostTest, WhenListingTheIncompleteNoteGoesToStandardErrorUnlessQuiet) {
  for (const bool quiet : {false, true}) {
    err.str("");
    ConsoleHost host = make({.listOnly = true, .quiet = quiet});
    host.runStarted({"/in/photos.zip", "/out/"});
    host.pictureFound({1, "001", 300, 1164, "/out/photos_001.jpg"});
    host.runFinished(finished(1, {9}));
    EXPECT_EQ(err.str(), quiet ? "" : "/in/photos.zip: 1個は不完全なため作成しませんでした: 9\n");
  }
  const std::string line = "001\t300\t1164\t/out/photos_001.jpg\n";
  EXPECT_EQ(out.str(), line + line) << "the listing alone, once per run";
}

// A source made to fail walks by the million must not fill the memory or the
// console with their offsets.
TEST_F(ConsoleHostTest, OnlyTheFirstIncompletePicturesAreNamed) {
  ConsoleHost host = make({});
  host.runStarted({"/in/chain.bin", "/out/"});
  std::vector<std::int64_t> offsets;
  for (int i = 0; i < 100000; ++i) offsets.push_back(6 * i);
  const RunSummary summary = finished(0, offsets);
  EXPECT_LE(summary.notes.size(), kNotesNamed);
  host.runFinished(summary);
  const std::string note = out.str().substr(out.str().find('\n') + 1);
  EXPECT_EQ(note.rfind(" 100000個は不完全なため作成しませんでした: 0, 6, 12, ", 0), 0u) << note;
  EXPECT_NE(note.find(", 588, 594 ほか99900個\n作成先は、"), std::string::npos) << note;
}

TEST_F(ConsoleHostTest, QuietAndListingPrintNoSummary) {
  for (const ConsoleSettings settings :
       {ConsoleSettings{.quiet = true}, ConsoleSettings{.listOnly = true}}) {
    ConsoleHost host = make(settings);
    host.runStarted({"/in/photos.zip", "/out/"});
    host.runFinished(finished(2));
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConsoleHostTest, ListingIsOneTabSeparatedLinePerPicture) {
  ConsoleHost host = make({.listOnly = true});
  host.pictureFound({1, "001", 300, 1164, "/out/photos_001.jpg"});
  host.pictureFound({1000, "1000", std::int64_t{5} << 30, 7, "/out/写真_1000.jpg"});
  EXPECT_EQ(out.str(),
            "001\t300\t1164\t/out/photos_001.jpg\n1000\t5368709120\t7\t/out/写真_1000.jpg\n");
}

// A name holding a newline and tabs cannot forge a line or a field, and an
// escape sequence does not reach the terminal: not in the listing, the
// note, the summary or a failure.
TEST_F(ConsoleHostTest, NamesAreEscapedInEverythingPrinted) {
  const std::string source = "/in/x\n001\t0\t9\t/etc/passwd\x1b[2J.zip";
  const std::string shown = "/in/x\\n001\\t0\\t9\\t/etc/passwd\\x1b[2J.zip";
  const std::string folder = "/out/x\n001\t0\t9\t/etc/passwd\x1b[2J/";
  const std::string folderShown = "/out/x\\n001\\t0\\t9\\t/etc/passwd\\x1b[2J/";
  {
    ConsoleHost host = make({.listOnly = true});
    host.runStarted({source, folder});
    host.pictureFound({1, "001", 300, 1164, folder + "x_001.jpg"});
    host.runFinished(
        {1, folder, RunOutcome::Finished, std::nullopt, {{Note::Kind::Incomplete, "", 9}}});
    EXPECT_EQ(out.str(), "001\t300\t1164\t" + folderShown + "x_001.jpg\n");
    EXPECT_EQ(err.str(), shown + ": 1個は不完全なため作成しませんでした: 9\n");
  }
  out.str("");
  err.str("");
  {
    ConsoleHost host = make({});
    host.runStarted({source, folder});
    host.runFinished({0, folder, RunOutcome::Finished, std::nullopt});
    host.runStarted({source, folder});
    RunSummary failed{0, folder, RunOutcome::Failed, std::nullopt};
    failed.failure = RunFailure{RunFailure::Kind::Other, source, "", source + " を読めません。"};
    host.runFinished(failed);
    EXPECT_EQ(out.str(), " 0個の作成を終了\n作成先は、" + folderShown + " です。\n");
    EXPECT_EQ(err.str(), "mabrel-extract: " + shown + " を読めません。\n");
  }
}

// The notes of archives and verify hold member names and libarchive's words
// as they are; they are escaped where they are printed, after the summary or
// on standard error when listing, a bidirectional override as well as the
// controls.
TEST_F(ConsoleHostTest, CheckNotesArePrintedEscapedAfterTheIncompleteNote) {
  const std::string note =
      " 1個は正しく復号できないため作成しませんでした: a\\nb\\x1b[2J\\xe2\\x80\\xaegpj.exe:7";
  for (const bool listing : {false, true}) {
    out.str("");
    err.str("");
    ConsoleHost host = make({.listOnly = listing});
    host.runStarted({"/in/old.zip", "/out/"});
    host.runStarted({"/in/x\ty.zip", "/out/"});
    host.runFinished(finished(1, {9}, {{Note::Kind::Broken, "a\nb\x1b[2J\u202egpj.exe", 7}}));
    if (listing) {
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(),
                "/in/x\\ty.zip: 1個は不完全なため作成しませんでした: 9\n"
                "/in/x\\ty.zip:" +
                    note + "\n");
    } else {
      EXPECT_EQ(out.str(), " 1個の作成を終了\n 1個は不完全なため作成しませんでした: 9\n" + note +
                               "\n作成先は、/out/ です。\n");
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST_F(ConsoleHostTest, FailuresGoToStandardErrorEvenWhenQuiet) {
  ConsoleHost host = make({.quiet = true});
  EXPECT_FALSE(host.anyFailure());
  host.runStarted({"/in/a.zip", "/out/"});
  RunSummary summary{1, "/out/", RunOutcome::DiskFull, std::nullopt};
  summary.failure =
      RunFailure{RunFailure::Kind::DiskFull, "/out/a_002.jpg", "ﾃﾞｨｽｸの空き容量が不足しています。",
                 "/out/a_002.jpg に書き込めません。ﾃﾞｨｽｸの空き容量が不足しています。"};
  host.runFinished(summary);
  EXPECT_TRUE(host.anyFailure());
  EXPECT_EQ(err.str(),
            "mabrel-extract: /out/a_002.jpg に書き込めません。ﾃﾞｨｽｸの空き容量が不足しています。\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace mabrel
