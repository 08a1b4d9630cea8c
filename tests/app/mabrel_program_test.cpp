// Tests of the program Mabrel as a whole: its names and icon, and the real
// executable started as separate processes to check that only one copy runs.
//
// The processes get a runtime folder of their own, so that the lock they
// share is this test's alone and no copy the user has open interferes.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/program.h"
#include "testing/temp_dir.h"
#include "ui/instance_lock.h"

namespace fs = std::filesystem;

namespace {

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// The process id written in the lock file, or 0 when there is none.
qint64 lockHolder(const QString& lockPath) {
  QLockFile probe(lockPath);
  qint64 pid = 0;
  QString host;
  QString app;
  return probe.getLockInfo(&pid, &host, &app) ? pid : 0;
}

}  // namespace

class MabrelProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void namesAndIcon();
  void secondCopyEndsAtOnce();
  void killedCopyLeavesNoStuckLock();

 private:
  // A copy of the program started in work_ with the test's runtime folder.
  std::unique_ptr<QProcess> start();
  // Waits until the lock file names process; false after a generous limit.
  bool waitForHolder(const QProcess& process);
  void stop(QProcess& process);

  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path work_;
  fs::path runtime_;
  QString lockPath_;
  QByteArray savedRuntime_;
};

void MabrelProgramTest::init() {
  temp_.emplace();
  work_ = temp_->path() / "work";
  runtime_ = temp_->path() / "runtime";
  fs::create_directory(work_);
  fs::create_directory(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  // The lock's place follows the environment, here as in the children.
  savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime_.string().c_str());
  lockPath_ = mabrel::InstanceLock::defaultPath();
  QVERIFY2(lockPath_.startsWith(text(runtime_)), qPrintable(lockPath_));
}

void MabrelProgramTest::cleanup() {
  if (savedRuntime_.isNull()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", savedRuntime_);
  }
  temp_.reset();
}

std::unique_ptr<QProcess> MabrelProgramTest::start() {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("XDG_RUNTIME_DIR", text(runtime_));
  process->setProcessEnvironment(environment);
  process->setWorkingDirectory(text(work_));
  process->start(QStringLiteral(MABREL_PROGRAM), QStringList{});
  return process;
}

bool MabrelProgramTest::waitForHolder(const QProcess& process) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20'000) {
    if (process.state() != QProcess::Running) return false;
    if (lockHolder(lockPath_) == process.processId()) return true;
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

void MabrelProgramTest::secondCopyEndsAtOnce() {
  std::unique_ptr<QProcess> first = start();
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY2(waitForHolder(*first), "the first copy never took the lock");

  std::unique_ptr<QProcess> second = start();
  QVERIFY(second->waitForStarted(10'000));
  const bool ended = second->waitForFinished(20'000);
  if (!ended) stop(*second);
  QVERIFY2(ended, "the second copy kept running");
  QCOMPARE(second->exitStatus(), QProcess::NormalExit);
  QCOMPARE(second->exitCode(), 0);
  // It wrote no settings file, and the first copy still runs and holds the lock.
  QVERIFY(!fs::exists(work_ / "Mabrel.ini"));
  QCOMPARE(first->state(), QProcess::Running);
  QCOMPARE(lockHolder(lockPath_), first->processId());
  stop(*first);
}

void MabrelProgramTest::killedCopyLeavesNoStuckLock() {
  std::unique_ptr<QProcess> first = start();
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY(waitForHolder(*first));
  const qint64 firstPid = first->processId();
  stop(*first);
  // Killed, it could not remove its lock file.
  QVERIFY(QFile::exists(lockPath_));
  QCOMPARE(lockHolder(lockPath_), firstPid);

  std::unique_ptr<QProcess> next = start();
  QVERIFY(next->waitForStarted(10'000));
  QVERIFY2(waitForHolder(*next), "the next copy did not take over the stale lock");
  stop(*next);
}

QTEST_MAIN(MabrelProgramTest)
#include "mabrel_program_test.moc"
