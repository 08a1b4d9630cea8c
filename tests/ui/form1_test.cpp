// Tests of the main window Form1, end to end through the real windows: the
// "load file" button, the real chooser dialog Form2 driven by its widgets, the
// extraction run, the progress bar, the settings file and the close.
//
// Each test works in a fresh temporary folder made current, as the program
// would be started there. The window's message boxes are answered by a fake
// that records their texts, and its end-of-program step records the exit
// status instead of ending the test.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "testing/fake_message_boxes.h"
#include "testing/jpeg_fixtures.h"
#include "testing/qt_text.h"
#include "testing/saved_environment.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/faulty_file_system.h"
#include "testing/tiny_disk.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/message_boxes.h"
#include "ui/picture_box.h"

namespace fs = std::filesystem;
using mabrel::Form1;
using mabrel::Form2;
using mabrel::fixtures::makePicture;
using mabrel::fixtures::pictures;
using mabrel::fixtures::PictureSpec;
using mabrel::fixtures::randomBytes;
using mabrel::fixtures::readFile;
using mabrel::fixtures::writeFile;

using mabrel::testing::FakeBoxes;
using mabrel::testing::folderText;

using mabrel::testing::text;

namespace {

constexpr QRgb kBlock = qRgb(0, 0, 128);
constexpr int kBorder = 2;

// The .jpg files in folder, by name, with their bytes.
// A source of `count` pictures between stretches of clean filler, long enough
// to take several of the scanner's chunks. Returns the pictures in order.
std::vector<std::string> writeSource(const fs::path& path, int count) {
  std::vector<std::string> shots;
  std::string bytes = randomBytes(70'000, 99, true);
  for (int i = 0; i < count; ++i) {
    PictureSpec recipe;
    recipe.entropyBytes = 3000 + 500 * std::size_t(i);
    recipe.seed = 10 + std::uint32_t(i);
    shots.push_back(makePicture(recipe));
    bytes += shots.back();
    bytes += randomBytes(90'000, 200 + std::uint32_t(i), true);
  }
  writeFile(path, bytes);
  return shots;
}

std::map<std::string, std::string> expectedPictures(const std::string& stem,
                                                    const std::vector<std::string>& shots,
                                                    std::size_t count) {
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string number = QString::number(i + 1).rightJustified(3, '0').toStdString();
    expected[stem + "_" + number + ".jpg"] = shots[i];
  }
  return expected;
}

// What happens inside the chooser once it is up.
struct ChooserSteps {
  QString pick;              // the file to click in File1; empty: none
  bool subfolders = false;   // click Check2 first
  bool extract = true;       // press "抽出"; else close the dialog by its close box
  QList<Qt::Key> keys = {};  // pressed in File1 after the pick
};

// One main window on the current folder, with recording boxes and end step.
// Its run processes window events at every pumpEvents unless told otherwise,
// so that a test can act between any two of the run's steps.
struct Window {
  FakeBoxes boxes;
  std::unique_ptr<Form1> form;
  std::vector<int> endStatuses;
  std::function<void()> onEnd;
  QString chooserProblem;
  bool chooserSeen = false;

  explicit Window(const fs::path& lockFile,
                  std::chrono::milliseconds pumpInterval = std::chrono::milliseconds(0)) {
    mabrel::Form1Options options;
    options.pumpInterval = pumpInterval;
    options.boxes = &boxes;
    options.lockPath = text(lockFile);
    options.endProgram = [this](int status) {
      endStatuses.push_back(status);
      if (onEnd) onEnd();
    };
    form = std::make_unique<Form1>(std::move(options));
  }

  // Form_Load, then shown as the program shows it.
  bool start() {
    if (!form->Form_Load()) return false;
    form->show();
    return QTest::qWaitForWindowExposed(form.get());
  }

  template <typename Widget>
  Widget* child(const char* name) const {
    auto* widget = form->findChild<Widget*>(QString::fromLatin1(name));
    QTEST_ASSERT(widget);
    return widget;
  }

  QString status() const { return child<QLabel>("Label3")->text(); }
  QPushButton* load() const { return child<QPushButton>("Command1"); }

  // Clicks "load file" and works the chooser with steps while its exec()
  // blocks. Returns when the run is over.
  void runWith(const ChooserSteps& steps) {
    QTimer::singleShot(0, form.get(), [this, steps] { workChooser(steps); });
    QTest::mouseClick(load(), Qt::LeftButton);
  }

  void workChooser(const ChooserSteps& steps) {
    auto* dialog = qobject_cast<Form2*>(QApplication::activeModalWidget());
    if (!dialog) {
      chooserProblem = "no chooser is up";
      return;
    }
    chooserSeen = true;
    if (steps.subfolders) {
      QTest::mouseClick(dialog->findChild<QCheckBox*>("Check2"), Qt::LeftButton);
    }
    if (!steps.pick.isEmpty()) {
      auto* list = dialog->findChild<QListWidget*>("File1");
      const auto found = list->findItems(steps.pick, Qt::MatchExactly);
      if (found.size() != 1) {
        chooserProblem = steps.pick + " is not listed";
      } else {
        list->scrollToItem(found.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(found.front()).center());
      }
      for (Qt::Key key : steps.keys) QTest::keyClick(list, key);
    }
    if (steps.extract) {
      QTest::mouseClick(dialog->findChild<QPushButton*>("Command1"), Qt::LeftButton);
    }
    // The close box, as the window system sends it; also keeps a test whose
    // steps failed to close the dialog from hanging.
    if (dialog->isVisible()) dialog->windowHandle()->close();
  }

  QImage bar() const { return child<mabrel::PictureBox>("Picture1")->grab().toImage(); }
  QRgb barPixel(int x, int y) const { return bar().pixel(x + kBorder, y + kBorder); }
  QRgb barBackground() const { return child<mabrel::PictureBox>("Picture1")->background().rgb(); }
};

}  // namespace

class Form1Test : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void windowAndControls();
  void extractsThroughTheChooser_data();
  void extractsThroughTheChooser();
  void keyboardPickIsTheFileExtracted();
  void sourceNamedInShiftJisKeepsItsBytes();
  void cancelledChooserChangesNothing();
  void closeDuringRunSavesAndWritesNothingMore();
  void closeDuringRunEndsAtOnceAtTheWindowsPace();
  void pumpEventsProcessesEventsAtItsInterval_data();
  void pumpEventsProcessesEventsAtItsInterval();
  void closeSavesSettingsAndEnds();
  void progressGuardIsToldThroughTheWindowsBoxes();
  void saveFailureAtCloseIsReported_data();
  void saveFailureAtCloseIsReported();
  void secondInstanceEndsSilently();
  void unusableLockDoesNotKeepProgramFromStarting();

 private:
  fs::path savedCurrent_;
  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path work_;  // the current folder the program starts in
  fs::path lock_;
  static constexpr const char* kEnvironment[] = {"XDG_CONFIG_HOME", "APPDATA"};
  std::optional<mabrel::testing::SavedEnvironment> environment_;
};

void Form1Test::init() {
  savedCurrent_ = fs::current_path();
  temp_.emplace();
  const fs::path base = fs::canonical(temp_->path());
  work_ = base / "work";
  fs::create_directory(work_);
  lock_ = base / "mabrel.lock";
  fs::current_path(work_);
  // The user's settings folder, where settings go that the start folder
  // refuses: this test's own.
  environment_.emplace(kEnvironment);
  for (const char* name : kEnvironment) qputenv(name, text(base / "config").toLocal8Bit());
}

void Form1Test::cleanup() {
  fs::current_path(savedCurrent_);
  environment_.reset();
  temp_.reset();
}

void Form1Test::windowAndControls() {
  Window window(lock_);
  QVERIFY(window.start());
  Form1& form = *window.form;
  QCOMPARE(form.windowTitle(), QString("Mabrel"));
  QCOMPARE(form.size(), QSize(289, 88));
  QCOMPARE(form.minimumSize(), form.maximumSize());
  QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
  QCOMPARE(form.pos(), QPoint(32, 51));

  struct Control {
    const char* name;
    QRect place;
    QString text;
  };
  const Control controls[] = {
      {"Label1", {8, 16, 185, 17}, "読み込んだﾌｧｲﾙから jpg を抽出、"},
      {"Label2", {8, 40, 169, 17}, "抽出先のﾃﾞｨﾚｸﾄﾘへ jpg を作成。"},
      {"Label3", {176, 40, 113, 17}, ""},
      {"Command1", {224, 8, 57, 25}, "load file"},
      {"Picture1", {8, 64, 273, 17}, ""},
  };
  for (const Control& control : controls) {
    auto* widget = window.child<QWidget>(control.name);
    QCOMPARE(widget->geometry(), control.place);
    QVERIFY2(widget->isVisible(), control.name);
    if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), control.text);
    if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), control.text);
  }
  QVERIFY(window.load()->isEnabled());
  QCOMPARE(text(form.state().MyPath), text(folderText(work_)));
}

void Form1Test::extractsThroughTheChooser_data() {
  QTest::addColumn<bool>("subfolders");
  QTest::newRow("next to the source") << false;
  QTest::newRow("in a subfolder") << true;
}

void Form1Test::extractsThroughTheChooser() {
  QFETCH(bool, subfolders);
  const std::vector<std::string> shots = writeSource(work_ / "photos.dat", 3);
  // A longer picture of an earlier run is replaced whole.
  const fs::path destination = subfolders ? work_ / "photos" : work_;
  fs::create_directories(destination);
  writeFile(destination / "photos_002.jpg", std::string(50'000, 'o'));

  Window window(lock_);
  QVERIFY(window.start());
  window.runWith({"photos.dat", subfolders, true});

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QVERIFY(window.chooserSeen);
  QCOMPARE(window.form->windowTitle(), "Mabrel_" + text(work_ / "photos.dat"));
  QCOMPARE(window.status(), QString(" 3個の作成を終了"));
  QCOMPARE(window.boxes.shown,
           QStringList{"作成先は、" + text(folderText(destination)) + " です。"});
  QVERIFY(window.load()->isEnabled());
  QVERIFY(pictures(destination) == expectedPictures("photos", shots, 3));
  if (subfolders) QVERIFY(pictures(work_).empty());

  // The run ends on a full bar: with the box's 269-pixel inner width the last
  // block is number 26, x 261 to 267; nothing beyond it.
  QCOMPARE(window.barPixel(1, 1), kBlock);
  QCOMPARE(window.barPixel(251, 6), kBlock);
  QCOMPARE(window.barPixel(261, 1), kBlock);
  QCOMPARE(window.barPixel(267, 11), kBlock);
  QCOMPARE(window.barPixel(258, 6), window.barBackground());
  QCOMPARE(window.barPixel(268, 6), window.barBackground());
  QVERIFY(window.endStatuses.empty());
}

void Form1Test::keyboardPickIsTheFileExtracted() {
  writeSource(work_ / "other.dat", 1);
  const std::vector<std::string> shots = writeSource(work_ / "photos.dat", 2);
  Window window(lock_);
  QVERIFY(window.start());
  // Clicked first, then the highlight moves on by keyboard before "抽出".
  window.runWith({"other.dat", false, true, {Qt::Key_Down}});

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QCOMPARE(window.form->windowTitle(), "Mabrel_" + text(work_ / "photos.dat"));
  QVERIFY(pictures(work_) == expectedPictures("photos", shots, 2));
}

void Form1Test::sourceNamedInShiftJisKeepsItsBytes() {
#ifdef _WIN32
  QSKIP("names on Windows are UTF-16");
#else
  // "写真集.lzh" in Shift_JIS bytes, as a Japanese archive tool leaves it.
  const std::string name = "\x8e\xca\x90\x5e\x8f\x57.lzh";
  const std::vector<std::string> shots = writeSource(work_ / name, 2);
  Window window(lock_);
  QVERIFY(window.start());
  window.runWith({QString::fromLocal8Bit(name), true, true});

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QCOMPARE(window.status(), QString(" 2個の作成を終了"));
  // The subfolder and the pictures are named from the source's bytes.
  const fs::path destination = work_ / "\x8e\xca\x90\x5e\x8f\x57";
  QVERIFY(pictures(destination) == expectedPictures("\x8e\xca\x90\x5e\x8f\x57", shots, 2));
  QCOMPARE(window.boxes.shown.size(), 1);
#endif
}

void Form1Test::cancelledChooserChangesNothing() {
  writeSource(work_ / "photos.dat", 2);
  Window window(lock_);
  QVERIFY(window.start());
  // The user picks the file, then closes the chooser by its close box.
  window.runWith({"photos.dat", false, false});

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QVERIFY(window.chooserSeen);
  QCOMPARE(window.form->windowTitle(), QString("Mabrel"));
  QVERIFY(window.status().isEmpty());
  QVERIFY(window.load()->isEnabled());
  QVERIFY(window.boxes.shown.isEmpty());
  QVERIFY(pictures(work_).empty());
  QCOMPARE(window.barPixel(1, 1), window.barBackground());
  QVERIFY(window.endStatuses.empty());
}

void Form1Test::closeDuringRunSavesAndWritesNothingMore() {
  constexpr int kPictures = 6;
  const std::vector<std::string> shots = writeSource(work_ / "photos.dat", kPictures);
  // Subfolder mode comes from the settings file of an earlier use.
  writeFile(work_ / "Mabrel.ini", "\"\",\"1\"\r\n");
  const fs::path destination = work_ / "photos";

  Window window(lock_);
  QVERIFY(window.start());
  QCOMPARE(text(window.form->state().aDir), QString("1"));

  // The user closes the window while the second picture is being reported;
  // the close arrives in the run's event processing. What is on disk when the
  // program is told to end is all there may ever be.
  QString statusAtClose;
  std::map<std::string, std::string> atEnd;
  window.onEnd = [&] { atEnd = pictures(destination); };
  QTimer closer;
  closer.setInterval(0);
  connect(&closer, &QTimer::timeout, [&] {
    if (window.status() == QString("  002個目を抽出")) {
      closer.stop();
      statusAtClose = window.status();
      window.form->windowHandle()->close();
    }
  });
  closer.start();
  window.runWith({"photos.dat", false, true});
  closer.stop();

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QCOMPARE(statusAtClose, QString("  002個目を抽出"));
  QCOMPARE(window.endStatuses, std::vector<int>{0});
  QCOMPARE(text(readFile(work_ / "Mabrel.ini")), QString("\"\",\"1\"\r\n"));
  // During the run aDir held the subfolder's name; the file has only "1".
  QCOMPARE(text(window.form->state().aDir), text("photos" + std::string(1, mabrel::kSeparator)));
  QVERIFY(atEnd == expectedPictures("photos", shots, 2));
  QVERIFY(pictures(destination) == atEnd);
  QVERIFY(window.boxes.shown.isEmpty());
  QCOMPARE(window.status(), statusAtClose);
  QVERIFY(!fs::exists(work_ / "Mabrel.ini.tmp"));
}

void Form1Test::closeDuringRunEndsAtOnceAtTheWindowsPace() {
  constexpr int kPictures = 6;
  writeSource(work_ / "photos.dat", kPictures);
  // The program's own pace of event processing.
  Window window(lock_, mabrel::Form1Options{}.pumpInterval);
  QVERIFY(window.start());
  std::map<std::string, std::string> atEnd;
  window.onEnd = [&] { atEnd = pictures(work_); };
  // The close comes with the first events the run processes, its first
  // pumpEvents: the program ends there.
  QTimer closer;
  closer.setInterval(0);
  connect(&closer, &QTimer::timeout, [&] {
    if (!window.load()->isEnabled()) {
      closer.stop();
      window.form->windowHandle()->close();
    }
  });
  closer.start();
  window.runWith({"photos.dat", false, true});
  closer.stop();

  QVERIFY2(window.chooserProblem.isEmpty(), qPrintable(window.chooserProblem));
  QCOMPARE(window.endStatuses, std::vector<int>{0});
  QVERIFY(atEnd.size() < std::size_t(kPictures));
  QVERIFY(pictures(work_) == atEnd);
  QVERIFY(!window.status().endsWith(QString("個の作成を終了")));
  QVERIFY(window.boxes.shown.isEmpty());
}

void Form1Test::pumpEventsProcessesEventsAtItsInterval_data() {
  QTest::addColumn<int>("intervalMs");
  QTest::newRow("every call") << 0;
  QTest::newRow("once an hour") << 3'600'000;
}

void Form1Test::pumpEventsProcessesEventsAtItsInterval() {
  QFETCH(int, intervalMs);
  // Four chunks and six pictures: ten calls of pumpEvents or more.
  writeSource(work_ / "photos.dat", 6);
  Window window(lock_, std::chrono::milliseconds(intervalMs));
  QVERIFY(window.start());
  // A timer that is due at every processing of events counts those of the
  // run (while "load file" is disabled).
  int duringRun = 0;
  QTimer counter;
  counter.setInterval(0);
  connect(&counter, &QTimer::timeout, [&] {
    if (!window.load()->isEnabled()) ++duringRun;
  });
  counter.start();
  window.runWith({"photos.dat", false, true});
  counter.stop();

  QCOMPARE(window.status(), QString(" 6個の作成を終了"));
  if (intervalMs == 0) {
    QVERIFY2(duringRun >= 10, qPrintable(QString::number(duringRun)));
  } else {
    // Only the run's first call processed events.
    QCOMPARE(duringRun, 1);
  }
}

void Form1Test::closeSavesSettingsAndEnds() {
  const fs::path out = work_ / "out";
  fs::create_directory(out);
  {
    Window window(lock_);
    QVERIFY(window.start());
    window.form->state().tPath = folderText(out);
    window.form->state().aDir = "1";
    // The chooser leaves another folder current; the settings stay where the
    // program started.
    fs::current_path(out);
    window.form->windowHandle()->close();
    QCOMPARE(window.endStatuses, std::vector<int>{0});
    QVERIFY(window.boxes.shown.isEmpty());
    QVERIFY(!window.form->isVisible());
  }
  QCOMPARE(text(readFile(work_ / "Mabrel.ini")), "\"" + text(out) + "\",\"1\"\r\n");
  QVERIFY(!fs::exists(out / "Mabrel.ini"));

  // The next start reads them back.
  fs::current_path(work_);
  Window next(lock_);
  QVERIFY(next.start());
  QCOMPARE(text(next.form->state().tPath), text(folderText(out)));
  QCOMPARE(text(next.form->state().aDir), QString("1"));
}

void Form1Test::progressGuardIsToldThroughTheWindowsBoxes() {
  Window window(lock_);
  QVERIFY(window.start());
  window.form->setProgressRange(0, 10);
  window.form->showProgress(11);
  QCOMPARE(window.boxes.shown, QStringList{QStringLiteral("ｵｰﾊﾞｰﾌﾛｰ")});
  QCOMPARE(window.endStatuses, std::vector<int>{1});
}

void Form1Test::saveFailureAtCloseIsReported_data() {
  QTest::addColumn<bool>("fullDisk");
  QTest::addColumn<bool>("fake");  // the faulty file system's disk, not a tmpfs
  QTest::newRow("folder gone") << false << false;
  QTest::newRow("disk full") << true << false;
  QTest::newRow("disk full, faulty file system") << true << true;
}

void Form1Test::saveFailureAtCloseIsReported() {
  QFETCH(bool, fullDisk);
  QFETCH(bool, fake);
  const fs::path start = work_ / "start";
  std::optional<mabrel::testing::TinyDisk> volume;
  mabrel::testing::FaultyFileSystem files;
  std::optional<mabrel::FileSystemOverride> faults;
  if (fullDisk && !fake) {
    volume.emplace(start, "64k");
    if (!volume->mounted()) QSKIP(volume->reason().c_str());
  }
  fs::create_directories(start);
  fs::current_path(start);
  Window window(lock_);
  QVERIFY(window.start());
  fs::current_path(work_);
#ifdef _WIN32
  // Windows tells a file in a folder that is gone by its own code.
  std::error_code expected(ERROR_PATH_NOT_FOUND, std::system_category());
#else
  std::error_code expected = std::make_error_code(std::errc::no_such_file_or_directory);
#endif
  if (fullDisk) {
    if (fake) {
      files.limitDisk(mabrel::fromPath(start), 0);
      faults.emplace(files);
    } else {
      QVERIFY(volume->fill());
    }
    expected = std::make_error_code(std::errc::no_space_on_device);
  }
  if (!fullDisk) fs::remove(start);

  window.form->windowHandle()->close();

  QCOMPARE(window.endStatuses.size(), std::size_t{1});
  QVERIFY(window.endStatuses.front() != 0);
  QCOMPARE(window.boxes.shown.size(), 1);
  const QString report = window.boxes.shown.front();
  const QString number = QString::number(expected.value());
  QVERIFY2(report.contains(QRegularExpression("\\b" + number + "\\b")), qPrintable(report));
  QVERIFY2(report.contains(text(mabrel::systemReason(expected))), qPrintable(report));
  QVERIFY2(report.contains(text(start / "Mabrel.ini")), qPrintable(report));
  QVERIFY(!fs::exists(start / "Mabrel.ini"));
}

void Form1Test::secondInstanceEndsSilently() {
  writeFile(work_ / "Mabrel.ini", "\"\",\"1\"\r\n");
  Window first(lock_);
  QVERIFY(first.start());

  Window second(lock_);
  QVERIFY(!second.form->Form_Load());
  QCOMPARE(second.endStatuses, std::vector<int>{0});
  QVERIFY(second.boxes.shown.isEmpty());
  QVERIFY(second.form->state().MyPath.empty());
  QVERIFY(second.form->state().aDir.empty());
  // Told to end, it does not save settings on a close either.
  fs::remove(work_ / "Mabrel.ini");
  second.form->close();
  QVERIFY(!fs::exists(work_ / "Mabrel.ini"));
  QCOMPARE(second.endStatuses.size(), std::size_t{1});

  // Once the first has ended, the lock is free for the next start.
  first.form->windowHandle()->close();
  QCOMPARE(first.endStatuses, std::vector<int>{0});
  Window third(lock_);
  QVERIFY(third.start());
  QVERIFY(third.endStatuses.empty());
}

void Form1Test::unusableLockDoesNotKeepProgramFromStarting() {
  Window window(work_ / "no such folder" / "mabrel.lock");
  QVERIFY(window.start());
  QVERIFY(window.endStatuses.empty());
  QCOMPARE(text(window.form->state().MyPath), text(folderText(work_)));
}

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
