/*
 * Feeds files to the form one run at a time. Paths enter waiting_ through enqueue, either from
 * outside or from a drop caught by the event filter. scheduleNext posts runNext to the event loop,
 * and runNext takes one path and either refuses it or passes it to runPicked. The form's runEnded
 * signal, or a refusal, schedules the next.
 */
#include "ui/drop_runner.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "ui/folder_listing.h"
#include "ui/form1.h"
#include "ui/name_text.h"

namespace mabrel {

namespace fs = std::filesystem;

DropRunner::DropRunner(Form1& form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("DropRunner"));
  form.setAcceptDrops(true);
  form.installEventFilter(this);
  connect(&form, &Form1::runEnded, this, &DropRunner::scheduleNext);
}

QString DropRunner::refusalText(const QString& path) {
  return path + QStringLiteral(" はﾌｧｲﾙではないため、抽出しません。");
}

QString DropRunner::missingText(const QString& path, const std::error_code& error) {
  return path + QStringLiteral(" を読めません。\n") +
         QString::fromStdString(systemReason(
             error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
}

void DropRunner::enqueue(const QStringList& paths) {
  waiting_ += paths;
  scheduleNext();
}

// This limits drops alone; enqueue accepts paths at any time, even during a run.
bool DropRunner::acceptsDrops() const { return !form_.runGoingOn() && waiting_.isEmpty(); }

bool DropRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &form_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (acceptsDrops() && drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!acceptsDrops() || !drop->mimeData()->hasUrls()) {
        drop->ignore();
        return true;
      }
      // Only local files can be sources; anything else is refused by name.
      const QStringList paths = droppedPaths(*drop->mimeData());
      drop->acceptProposedAction();
      enqueue(paths);
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}

void DropRunner::scheduleNext() {
  // At most one timer is pending, so an enqueue and a runEnded close together cannot start two
  // runs.
  if (scheduled_ || waiting_.isEmpty()) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, &DropRunner::runNext);
}

void DropRunner::runNext() {
  // Cleared before the early return; otherwise scheduleNext would refuse every later call and the
  // queue would stall.
  scheduled_ = false;
  // A run going on ends with runEnded, which comes back here.
  if (form_.runGoingOn() || waiting_.isEmpty()) return;
  const QString path = waiting_.takeFirst();
  const fs::path file = carriedPath(path);
  std::error_code error;
  // Links are followed, so a link to a regular file is run.
  const fs::file_status status = fs::status(file, error);
  if (!file.is_absolute() || !fs::is_regular_file(status)) {
    const QString shown = pathText(file);
    // A failed look-up also counts as not existing, so missingText can give the system's reason.
    form_.message((file.is_absolute() && !fs::exists(status) ? missingText(shown, error)
                                                              : refusalText(shown))
                      .toStdString());
    // A refusal starts no run and so brings no runEnded; without this call the remaining files
    // would stay waiting.
    scheduleNext();
    return;
  }
  // /home/u/a.txt is passed on as the folder "/home/u/" and the name "a.txt".
  form_.runPicked(
      PickedSource{withSeparator(fromPath(file.parent_path())), fromPath(file.filename())});
}

}  // namespace mabrel
