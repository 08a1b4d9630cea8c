// Form1: the main window "Mabrel" and the program's start-up object.
//
// It owns the ChoiceState, the three search patterns and the progress bar; its
// "load file" button runs one ExtractionRun with the window as the run's
// RunHost; it loads the settings at start-up and saves them when it closes.
// The chooser dialog Form2 is opened from chooseSource() and works on the same
// ChoiceState.
//
// Start-up is two steps: construct the window, then call Form_Load() before
// showing it. Closing the window (also in the middle of a run, when the close
// arrives inside pumpEvents) saves the settings and ends the process at once.
//
// The child widgets carry their control names as objectName ("Label1",
// "Label2", "Label3", "Command1", "Picture1"), so that tests can find them.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "extract/jpeg_scanner.h"
#include "extract/run_host.h"
#include "settings/choice_state.h"
#include "ui/instance_lock.h"
#include "ui/window_run.h"

class QLabel;
class QPushButton;

namespace mabrel {

class DropRunner;
class MessageBoxes;
class PictureBox;
class ProgressDisplay;
class WindowMenu;

struct Form1Options {
  // The message boxes of the window, its chooser and its error report. Not
  // owned; must outlive the window. Null: QMessageBox boxes over the window.
  MessageBoxes* boxes = nullptr;
  // The instance lock's file. Empty: InstanceLock::defaultPath().
  QString lockPath;
  // Ends the program with an exit status: 0 for a second instance and after
  // the settings are saved, non-zero after an error report. Empty: endProcess.
  // The program's own step never returns. One that does (tests) leaves the
  // window in a state where it does nothing more: an unfinished run is stopped
  // at its next pumpEvents without writing anything else.
  std::function<void(int status)> endProgram;
  // How often a run's pumpEvents processes the window's events: at its first
  // call, then whenever this much time has passed since the last processing.
  // Zero: at every call.
  std::chrono::milliseconds pumpInterval = std::chrono::milliseconds(25);
  // The folder of the settings files (MyPath), ending in a separator. Empty:
  // the current folder at start-up, as always; the desktop entry's start
  // gives the user's settings folder (program.h).
  std::string settingsFolder;
};

class Form1 : public QWidget, public RunHost {
  Q_OBJECT

 public:
  explicit Form1(Form1Options options = {});
  ~Form1() override;

  // Start-up: ends the program (status 0, nothing shown) when another
  // instance runs; builds the patterns and the progress geometry; sets MyPath
  // to the current folder (or Form1Options::settingsFolder) and loads the
  // settings, looked for in the user's settings folder too where MyPath holds
  // none (settings/kept_file.h). Returns false when it ended the program
  // (reached only when the end step returns).
  //
  // Where a settings file is another user's, or the saved destination is
  // missing, the window tells so once, in one message box shown from the
  // event loop once it runs (so the copy is already reachable for files
  // handed over); it counts as a run going on meanwhile, so nothing else
  // starts before it is dismissed. Otherwise nothing is shown.
  bool Form_Load();

  // The shared choices, for the chooser and for tests.
  ChoiceState& state() { return state_; }

  // RunHost, for the extraction run started by Command1.
  void chooseSource() override;
  void setCaption(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setLoadEnabled(bool enabled) override;
  void message(const std::string& text) override;
  void beep() override;
  void pumpEvents() override;
  void setProgressRange(std::int64_t min, std::int64_t max) override;
  void showProgress(std::int64_t value) override;

  // The desktop's extras (window_menu.h, drop_runner.h, window_run.h).
  // One run of `source` as if it had been picked in the chooser; nothing
  // happens while a run goes on or after the program has ended.
  void runPicked(const PickedSource& source);
  // From a click on "load file" (or runPicked) to the end of its run,
  // chooser included.
  bool runGoingOn() const { return runGoingOn_; }
  // Runs use the full rule of "すべての種類の JPEG を探す" while this is on
  // (the segment walk, with archives and verify where built; window_run.h);
  // off at first.
  void setAnyJpeg(bool on) { anyJpeg_ = on; }
  bool anyJpeg() const { return anyJpeg_; }
  // The destination folder of the last run that got as far as writing
  // pictures; empty before that.
  const std::string& lastDestination() const { return lastDestination_; }
  DropRunner& drops() { return *drops_; }

 signals:
  // After every run, from the event loop's point of view at once.
  void runEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildControls();
  void Command1_Click();
  void startRun(const PickedSource* picked);
  void Form_Unload();
  // Shows the standard error report for failure, then ends with status 1.
  void reportAndEnd(const std::exception& failure);
  void endProgram(int status);
  void showStartNotice();

  Form1Options options_;
  std::unique_ptr<MessageBoxes> ownBoxes_;
  MessageBoxes& boxes_;
  InstanceLock lock_;

  ChoiceState state_;
  JpegPatterns patterns_;
  std::unique_ptr<ProgressDisplay> progress_;
  // Set once the program has been told to end; from then on the window starts
  // nothing and a run in progress is stopped.
  bool ended_ = false;
  bool runGoingOn_ = false;
  bool anyJpeg_ = false;
  std::string lastDestination_;
  // The user's settings folder, where the settings go when MyPath cannot
  // take them; fixed at start-up.
  std::string userFolder_;
  // What Form_Load found to tell the user; empty once told.
  std::string startNotice_;
  WindowMenu* menu_ = nullptr;
  DropRunner* drops_ = nullptr;
  // When pumpEvents last processed events; invalid before the first time.
  QElapsedTimer lastPump_;

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QPushButton* Command1 = nullptr;
  PictureBox* Picture1 = nullptr;
};

}  // namespace mabrel
