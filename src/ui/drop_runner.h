// DropRunner: files dropped on the main window, or handed to it from outside,
// run one after another as if each had been picked in the chooser.
//
// The window takes a drop of files only while no run goes on and none is
// waiting. Each file then gets a run of its own with the current choices
// (destination, subfolder switch, rule), showing its caption, status,
// progress and final message as a run from "load file" does. Anything that is
// not a regular file (a folder, a device, something gone) is refused with a
// message when its turn comes (one that is not there as a missing source),
// and the next one goes on. Paths travel as carried text (name_text.h), so
// that names which are not UTF-8 keep their bytes.
//
// Runs start from the event loop, never inside the drop's own handler, so
// the file manager that sent the drop is not kept waiting. Files handed over
// while a run goes on wait for its end.
#pragma once

#include <QObject>
#include <QStringList>

#include <system_error>

namespace mabrel {

class Form1;

class DropRunner : public QObject {
  Q_OBJECT

 public:
  // Makes `form`, which owns it, accept drops.
  explicit DropRunner(Form1& form);

  // Queues files (absolute paths, carried text) to run in turn after what is
  // queued.
  void enqueue(const QStringList& paths);

  // Files waiting for their run.
  const QStringList& waiting() const { return waiting_; }

  // The message for a path that is not a regular file.
  static QString refusalText(const QString& path);
  // The message for a path that is not there, as the run tells a missing
  // source; `error` is what looking at it said (none: not found).
  static QString missingText(const QString& path, const std::error_code& error = {});

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool acceptsDrops() const;
  void scheduleNext();
  void runNext();

  Form1& form_;
  QStringList waiting_;
  bool scheduled_ = false;
};

}  // namespace mabrel
