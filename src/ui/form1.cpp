// Form1: the main window, its start-up, its close, and the RunHost operations.
#include "ui/form1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "extract/extraction_run.h"
#include "platform/path_text.h"
#include "settings/kept_file.h"
#include "settings/settings_file.h"
#include "ui/drop_runner.h"
#include "ui/error_report.h"
#include "ui/form2.h"
#include "ui/message_boxes.h"
#include "ui/picture_box.h"
#include "ui/progress_display.h"
#include "ui/twips.h"
#include "ui/window_font.h"
#include "ui/window_menu.h"

namespace mabrel {

namespace {

// Thrown out of pumpEvents once the program has been told to end, to carry a
// run that is still going back out of Command1_Click without letting it do
// anything more. Only reached when the end step returns.
struct ProgramEnded {};

// Why a settings file in the start folder is left alone.
std::string othersFileText(const std::string& file) {
  return file + " は他のユーザーのﾌｧｲﾙのため、読み込みも保存もしません。";
}

constexpr Qt::WindowFlags kWindowFlags = Qt::Window | Qt::CustomizeWindowHint |
                                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

Form1::Form1(Form1Options options)
    : QWidget(nullptr, kWindowFlags),
      options_(std::move(options)),
      ownBoxes_(options_.boxes ? nullptr : std::make_unique<QtMessageBoxes>(this)),
      boxes_(options_.boxes ? *options_.boxes : *ownBoxes_),
      lock_(options_.lockPath.isEmpty() ? InstanceLock::defaultPath() : options_.lockPath) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Mabrel"));
  // A fixed size is what keeps the border from resizing and the window from
  // being maximised. The position is the frame's, as window positions are.
  setFixedSize(twipsSize(4335, 1320));
  move(pixels(480), pixels(765));
  setFont(windowFont());
  buildControls();
  menu_ = new WindowMenu(*this);
  drops_ = new DropRunner(*this);
}

Form1::~Form1() = default;

void Form1::buildControls() {
  auto label = [this](const char* name, const QString& text, const QRect& place) {
    auto* widget = new QLabel(text, this);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(place);
    return widget;
  };
  Label1 = label("Label1", QStringLiteral("読み込んだﾌｧｲﾙから jpg を抽出、"),
                 twipsRect(120, 240, 2775, 255));
  Label2 = label("Label2", QStringLiteral("抽出先のﾃﾞｨﾚｸﾄﾘへ jpg を作成。"),
                 twipsRect(120, 600, 2535, 255));
  Label3 = label("Label3", QString(), twipsRect(2640, 600, 1695, 255));

  Command1 = new QPushButton(QStringLiteral("load file"), this);
  Command1->setObjectName(QStringLiteral("Command1"));
  Command1->setGeometry(twipsRect(3360, 120, 855, 375));
  connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);

  Picture1 = new PictureBox(this);
  Picture1->setObjectName(QStringLiteral("Picture1"));
  Picture1->setGeometry(twipsRect(120, 960, 4095, 255));
}

bool Form1::Form_Load() {
  if (!lock_.acquire()) {
    endProgram(EXIT_SUCCESS);
    return false;
  }
  patterns_ = buildPatterns();
  // The bar's geometry is read from the box's size here, once.
  progress_ =
      std::make_unique<ProgressDisplay>(*Picture1, boxes_, [this] { endProgram(EXIT_FAILURE); });
  try {
    state_.MyPath = options_.settingsFolder.empty()
                        ? withSeparator(fromPath(std::filesystem::current_path()))
                        : withSeparator(options_.settingsFolder);
  } catch (const std::exception& failure) {
    reportAndEnd(failure);
    return false;
  }
  userFolder_ = userSettingsFolder();
  const SettingsLoad load = loadSettings(state_, userFolder_);
  const KeptRead::Found rule = menu_->loadChoice({state_.MyPath, userFolder_});
  // One line for each thing to tell, in one box.
  const auto tell = [this](const std::string& line) {
    startNotice_ += (startNotice_.empty() ? "" : "\n") + line;
  };
  if (load.othersFile) tell(othersFileText(load.file));
  if (rule == KeptRead::Found::OthersFile) tell(othersFileText(menu_->ruleFile()));
  if (!load.missingDestination.empty()) {
    tell("抽出先の " + load.missingDestination +
         " が見つかりません。見つかるまで、書庫と同じ場所に作成します。");
  }
  if (!startNotice_.empty()) {
    // Shown from the event loop, once the program listens for files handed
    // to it; until it is dismissed it holds back runs as a run would.
    runGoingOn_ = true;
    QTimer::singleShot(0, this, &Form1::showStartNotice);
  }
  return true;
}

void Form1::showStartNotice() {
  if (ended_) return;
  message(std::exchange(startNotice_, std::string()));
  if (ended_) return;
  runGoingOn_ = false;
  emit runEnded();
}

void Form1::Command1_Click() { startRun(nullptr); }

void Form1::runPicked(const PickedSource& source) { startRun(&source); }

void Form1::startRun(const PickedSource* picked) {
  if (ended_ || !progress_ || runGoingOn_) return;
  runGoingOn_ = true;
  // Each run starts by processing events at its first pumpEvents.
  lastPump_.invalidate();
  WindowRun run(*this, state_, patterns_, anyJpeg_, picked);
  try {
    const ExtractionRun::Outcome outcome = run.run();
    if (outcome == ExtractionRun::Outcome::Finished ||
        outcome == ExtractionRun::Outcome::DiskFull) {
      lastDestination_ = state_.jpPath + state_.aDir;
    }
  } catch (const ProgramEnded&) {
    // The window was closed during the run; the program has ended.
    return;
  } catch (const std::exception& failure) {
    reportAndEnd(failure);
    return;
  }
  runGoingOn_ = false;
  emit runEnded();
}

void Form1::closeEvent(QCloseEvent* event) {
  event->accept();
  // Before Form_Load there are no settings of this instance to keep.
  if (ended_ || !progress_) return;
  Form_Unload();
}

void Form1::Form_Unload() {
  try {
    saveSettings(state_, userFolder_);
  } catch (const std::exception& failure) {
    reportAndEnd(failure);
    return;
  }
  endProgram(EXIT_SUCCESS);
}

void Form1::reportAndEnd(const std::exception& failure) {
  boxes_.information(errorReportText(errorReportFor(failure)));
  endProgram(EXIT_FAILURE);
}

void Form1::endProgram(int status) {
  ended_ = true;
  // The process ends without unwinding, so the lock file goes now rather than
  // being left for the next start to find stale.
  lock_.release();
  if (options_.endProgram) {
    options_.endProgram(status);
  } else {
    endProcess(status);
  }
}

void Form1::chooseSource() {
  Form2 dialog(state_, boxes_, this);
  dialog.exec();
}

void Form1::setCaption(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

void Form1::setStatus(const std::string& text) {
  // Counts up to 9999 fit in the window's font; a longer status is drawn
  // smaller rather than cut off.
  setFittedText(*Label3, font(), QString::fromStdString(text));
}

void Form1::setLoadEnabled(bool enabled) { Command1->setEnabled(enabled); }

void Form1::message(const std::string& text) { boxes_.information(QString::fromStdString(text)); }

void Form1::beep() { QApplication::beep(); }

void Form1::pumpEvents() {
  // The run calls this after every chunk of 200000 bytes and every picture,
  // thousands of times a second on a fast disk. Processing the window's events
  // each time (a poll of the display connection, a repaint and a round trip
  // for each bar step) costs the run more than its own work, while a few dozen
  // times a second keep the window as responsive: a close, a repaint or the
  // bar's next block waits at most one interval.
  if (!ended_ && lastPump_.isValid() && lastPump_.elapsed() < options_.pumpInterval.count()) {
    return;
  }
  if (!ended_) {
    QCoreApplication::processEvents();
    lastPump_.start();
  }
  if (ended_) throw ProgramEnded{};
}

void Form1::setProgressRange(std::int64_t min, std::int64_t max) {
  progress_->setProgressRange(min, max);
}

void Form1::showProgress(std::int64_t value) { progress_->DrawProgress(value); }

}  // namespace mabrel
