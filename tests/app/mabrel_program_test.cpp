// Tests of the program Mabrel as a whole: its names, icon and translation,
// and the real executable started as separate processes to check that only
// one copy runs per user, whatever the environment of each start, and that
// nothing left in the lock's place keeps it from starting.
//
// The lock lives in a fixed per-user place under /tmp, so the test runs in a
// mount namespace of its own with a private /tmp (made before Qt starts any
// thread): its copies meet only each other, never a copy the user has open
// or another test's. Where that is not allowed (not root) the tests that
// start the program are skipped. On Windows the lock is a file in the user's
// temporary folder named after the user: each test gives its copies a
// temporary folder and a user name of their own (TEMP, TMP, USERNAME).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/program.h"
#include "testing/private_tmp.h"
#include "testing/qt_text.h"
#include "testing/saved_environment.h"
#include "testing/temp_dir.h"
#include "ui/instance_lock.h"

namespace fs = std::filesystem;

using mabrel::testing::text;

namespace {

bool isolated = false;

// Users as numbers; the tests that start the program run on Linux only.
#ifdef __linux__
using Uid = uid_t;
Uid self() { return ::geteuid(); }
#else
using Uid = unsigned;
Uid self() { return 0; }
#endif
constexpr Uid kNobody = 65534;

// The user the planted-lock cases start the program as: another one than
// the test's on Linux (nobody), the test's own on Windows.
#ifdef __linux__
constexpr Uid kStarter = kNobody;
#else
constexpr Uid kStarter = 0;
#endif

#ifdef _WIN32
// The variables the lock's place follows, set in init.
constexpr const char* kPlaceVariables[] = {"TEMP", "TMP", "USERNAME"};
#endif

// The lock file of user uid's starts (the program's own rule, spelled out).
fs::path lockOf([[maybe_unused]] Uid uid, [[maybe_unused]] const char* suffix = "") {
#ifdef _WIN32
  return fs::path(qEnvironmentVariable("TEMP").toStdWString()) /
         ("mabrel-" + qEnvironmentVariable("USERNAME") + ".lock").toStdWString();
#else
  return fs::path("/tmp/mabrel-" + std::to_string(uid) + suffix) / "mabrel.lock";
#endif
}

// The process id written in a lock file, or 0 when there is none.
qint64 lockHolder(const fs::path& lock) {
  std::ifstream in(lock);
  qint64 pid = 0;
  return in >> pid ? pid : 0;
}

// One start's environment: the variables a lock's place might follow.
struct Environment {
  QString runtime;  // XDG_RUNTIME_DIR; empty: unset
  QString temp;     // TMPDIR; empty: unset
  QString home;     // HOME; empty: unset
};

}  // namespace

class MabrelProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void namesAndIcon();
  void standardButtonsReadJapanese();
  void oneCopyWhateverTheEnvironment_data();
  void oneCopyWhateverTheEnvironment();
  void killedCopyLeavesNoStuckLock();
  void plantedLockNeverKeepsTheProgramFromStarting_data();
  void plantedLockNeverKeepsTheProgramFromStarting();

 private:
  // A copy of the program started in work_ with environment, as user uid.
  std::unique_ptr<QProcess> start(const Environment& environment, Uid uid);
  // Waits until lock names process; false after a generous limit or when the
  // process ended first.
  bool waitForHolder(const QProcess& process, const fs::path& lock);
  void stop(QProcess& process);

  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path work_;
#ifdef _WIN32
  std::optional<mabrel::testing::SavedEnvironment> saved_;
#endif
};

void MabrelProgramTest::init() {
  temp_.emplace();
  work_ = temp_->path() / "work";
  fs::create_directory(work_);
  // Open to the other user the planted-lock cases start the program as.
  fs::permissions(temp_->path(), fs::perms::all);
  fs::permissions(work_, fs::perms::all);
#ifdef _WIN32
  // The copies started inherit these.
  const fs::path place = temp_->path() / "lock";
  fs::create_directory(place);
  saved_.emplace(kPlaceVariables);
  qputenv("TEMP", text(place).toLocal8Bit());
  qputenv("TMP", text(place).toLocal8Bit());
  qputenv("USERNAME",
          QStringLiteral("mabrel-test-%1").arg(QCoreApplication::applicationPid()).toLocal8Bit());
  QCOMPARE(QDir::toNativeSeparators(mabrel::InstanceLock::defaultPath()),
           QString::fromStdWString(lockOf(self()).wstring()));
#endif
}

void MabrelProgramTest::cleanup() {
#ifdef _WIN32
  saved_.reset();
#endif
  temp_.reset();
#ifdef __linux__
  if (isolated) {
    for (const char* folder :
         {"/tmp/mabrel-0", "/tmp/mabrel-0.1", "/tmp/mabrel-65534", "/tmp/mabrel-65534.1"}) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
#endif
}

std::unique_ptr<QProcess> MabrelProgramTest::start(const Environment& environment, Uid uid) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  variables.insert("QT_QPA_PLATFORM", "offscreen");
  const std::pair<const char*, QString> chosen[] = {
      {"XDG_RUNTIME_DIR", environment.runtime},
      {"TMPDIR", environment.temp},
      {"HOME", environment.home},
  };
  for (const auto& [name, value] : chosen) {
    if (value.isEmpty()) {
      variables.remove(name);
    } else {
      variables.insert(name, value);
    }
  }
  process->setProcessEnvironment(variables);
  process->setWorkingDirectory(text(work_));
  if (uid == self()) {
    process->start(QStringLiteral(MABREL_PROGRAM), QStringList{});
  } else {
    process->start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                    QStringLiteral("--clear-groups"), QStringLiteral(MABREL_PROGRAM)});
  }
  return process;
}

bool MabrelProgramTest::waitForHolder(const QProcess& process, const fs::path& lock) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20'000) {
    if (process.state() != QProcess::Running) return false;
    if (lockHolder(lock) == process.processId()) return true;
    QTest::qWait(20);
  }
  return false;
}

void MabrelProgramTest::stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(10'000);
}

void MabrelProgramTest::namesAndIcon() {
  mabrel::setUpApplication(*qApp);
  QCOMPARE(QApplication::applicationName(), QString("Mabrel"));
  // Message boxes take their title from here.
  QCOMPARE(QApplication::applicationDisplayName(), QString("Mabrel"));

  const QIcon icon = QApplication::windowIcon();
  QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
  QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
  // The compiled-in pictures are the ones in the repository, pixel for pixel
  // (premultiplied: a pixmap keeps no colour under a transparent pixel).
  for (int side : {16, 32}) {
    const QString file = QStringLiteral(MABREL_ICON_DIR "/mabrel-%1.png").arg(side);
    const QImage expected = QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(!expected.isNull(), qPrintable(file));
    const QImage shown = icon.pixmap(QSize(side, side))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(shown, expected);
  }
}

void MabrelProgramTest::standardButtonsReadJapanese() {
  mabrel::setUpApplication(*qApp);
  QMessageBox box(QMessageBox::NoIcon, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel);
  // As a Japanese desktop labels them: "OK" stays, Cancel is translated.
  QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("OK"));
  QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("キャンセル"));
}

void MabrelProgramTest::oneCopyWhateverTheEnvironment_data() {
  QTest::addColumn<bool>("firstHasRuntime");
  QTest::addColumn<bool>("secondHasRuntime");
  QTest::addColumn<bool>("sameTemp");
  QTest::newRow("same environment") << true << true << true;
  QTest::newRow("runtime folder only for the first") << true << false << true;
  QTest::newRow("runtime folder only for the second") << false << true << false;
  QTest::newRow("other runtime and temporary folders") << true << true << false;
}

void MabrelProgramTest::oneCopyWhateverTheEnvironment() {
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  QFETCH(bool, firstHasRuntime);
  QFETCH(bool, secondHasRuntime);
  QFETCH(bool, sameTemp);
  for (const char* folder : {"run1", "run2", "tmp1", "tmp2", "home1", "home2"}) {
    fs::create_directory(temp_->path() / folder);
  }
  const auto place = [this](const char* folder) { return text(temp_->path() / folder); };
  const Environment first{firstHasRuntime ? place("run1") : QString(), place("tmp1"),
                          place("home1")};
  const Environment second{secondHasRuntime ? place("run2") : QString(),
                           sameTemp ? place("tmp1") : place("tmp2"), place("home2")};

  std::unique_ptr<QProcess> one = start(first, self());
  QVERIFY(one->waitForStarted(10'000));
  QVERIFY2(waitForHolder(*one, lockOf(self())), "the first copy never took the lock");

  std::unique_ptr<QProcess> two = start(second, self());
  QVERIFY(two->waitForStarted(10'000));
  const bool ended = two->waitForFinished(20'000);
  if (!ended) stop(*two);
  QVERIFY2(ended, "the second copy kept running");
  QCOMPARE(two->exitStatus(), QProcess::NormalExit);
  QCOMPARE(two->exitCode(), 0);
  // It wrote no settings file, and the first copy still runs and holds the lock.
  QVERIFY(!fs::exists(work_ / "Mabrel.ini"));
  QCOMPARE(one->state(), QProcess::Running);
  QCOMPARE(lockHolder(lockOf(self())), one->processId());
  stop(*one);
}

void MabrelProgramTest::killedCopyLeavesNoStuckLock() {
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  const fs::path lock = lockOf(self());
  std::unique_ptr<QProcess> first = start({}, self());
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY(waitForHolder(*first, lock));
  const qint64 firstPid = first->processId();
  stop(*first);
  // Killed, it could not empty its lock file, which still names it.
  QCOMPARE(lockHolder(lock), firstPid);

  std::unique_ptr<QProcess> next = start({}, self());
  QVERIFY(next->waitForStarted(10'000));
  QVERIFY2(waitForHolder(*next, lock), "the next copy did not take over the dead copy's lock");
  stop(*next);
}

void MabrelProgramTest::plantedLockNeverKeepsTheProgramFromStarting_data() {
  QTest::addColumn<QString>("planted");
  QTest::newRow("an empty file") << "empty";
  QTest::newRow("an unreadable file") << "unreadable";
  QTest::newRow("a file another user made") << "other user";
  QTest::newRow("a file naming a process that is gone") << "dead";
  QTest::newRow("the lock folder, made by another user") << "other folder";
}

void MabrelProgramTest::plantedLockNeverKeepsTheProgramFromStarting() {
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  QFETCH(QString, planted);
#ifdef _WIN32
  if (planted != "empty" && planted != "dead") {
    QSKIP("another user's files and folders, told by Unix owners and modes: Linux only");
  }
#endif
  // The user starting the program is nobody; the test, root, is the other
  // user who plants things in nobody's place.
  const fs::path lock = lockOf(kStarter);
  const fs::path folder = lock.parent_path();
  fs::create_directory(folder);
#ifdef __linux__
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
#endif
  fs::path expected = lock;
  if (planted == "other folder") {
    // root's, and open to everyone: not nobody's own, so its starts go on to
    // the next place.
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    expected = lockOf(kStarter, ".1");
  } else {
#ifdef __linux__
    QCOMPARE(::chown(folder.c_str(), kNobody, kNobody), 0);
#endif
    qint64 gonePid = 0;
    if (planted == "dead") {
      QProcess gone;
      // Its id while it runs; after its end there is none to ask for.
      connect(&gone, &QProcess::started, this, [&] { gonePid = gone.processId(); });
#ifdef _WIN32
      gone.start(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("exit")});
#else
      gone.start(QStringLiteral("true"), QStringList{});
#endif
      QVERIFY(gone.waitForFinished(10'000));
      QVERIFY(gonePid != 0);
    }
    // Made once that process has ended: a child started while it was open
    // would inherit it on Windows and keep it open.
    std::ofstream out(lock);
    if (planted == "dead") out << gonePid << "\n";
    out.close();
#ifdef __linux__
    if (planted != "other user") QCOMPARE(::chown(lock.c_str(), kNobody, kNobody), 0);
#endif
    if (planted == "unreadable") fs::permissions(lock, fs::perms::none);
  }

  std::unique_ptr<QProcess> copy = start({}, kStarter);
  QVERIFY(copy->waitForStarted(10'000));
  const bool holds = waitForHolder(*copy, expected);
  const QString output = copy->readAllStandardError();
  stop(*copy);
  QVERIFY2(holds, qPrintable("the program did not start and take the lock: " + output));
}

int main(int argc, char* argv[]) {
  // Before QApplication, while the process has one thread.
  isolated = mabrel::testing::isolateProgramCopies();
  QApplication app(argc, argv);
  MabrelProgramTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "mabrel_program_test.moc"
