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
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/program.h"
#include "testing/jpeg_fixtures.h"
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

#ifdef __linux__
// Gives nobody a home folder for one test: a copy of /etc/passwd that names
// `home` as nobody's, bound over the real one in this test's own mount
// namespace (the copies of the program started inherit it), so that the
// program's place under the home folder can be tried for real.
class NobodysHome {
 public:
  NobodysHome(const fs::path& home, const fs::path& copy) {
    std::ifstream in("/etc/passwd");
    std::ofstream out(copy);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("nobody:")) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos;) {
          fields.push_back(line.substr(start, colon - start));
          start = colon + 1;
        }
        fields.push_back(line.substr(start));
        if (fields.size() == 7) fields[5] = home.string();
        line.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
      }
      out << line << "\n";
    }
    out.close();
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    bound_ = ::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
  }
  ~NobodysHome() {
    if (bound_) ::umount2("/etc/passwd", MNT_DETACH);
  }
  NobodysHome(const NobodysHome&) = delete;
  NobodysHome& operator=(const NobodysHome&) = delete;
  bool bound() const { return bound_; }

 private:
  bool bound_ = false;
};
#endif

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
  void takenLockFoldersSendTheLockHome_data();
  void takenLockFoldersSendTheLockHome();
  void noPlaceOfTheUsersAloneTakesNoLock();

 private:
  // A copy of the program started in work_ with environment, as user uid,
  // with `files` to extract.
  std::unique_ptr<QProcess> start(const Environment& environment, Uid uid,
                                  const QStringList& files = {});
#ifdef __linux__
  // Makes /tmp/mabrel-<nobody> and .1 to .9 as root's, with `mode`, and gives
  // nobody the home folder home_ (made, nobody's own).
  void takeNobodysPlaces(fs::perms mode);
  std::optional<NobodysHome> nobodysHome_;
  fs::path home_;
#endif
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
#ifdef __linux__
  nobodysHome_.reset();
#endif
  temp_.reset();
#ifdef __linux__
  if (isolated) {
    for (const char* user : {"0", "65534"}) {
      for (const char* suffix : {"", ".1", ".2", ".3", ".4", ".5", ".6", ".7", ".8", ".9"}) {
        std::error_code ignored;
        fs::remove_all(std::string("/tmp/mabrel-") + user + suffix, ignored);
      }
    }
  }
#endif
}

std::unique_ptr<QProcess> MabrelProgramTest::start(const Environment& environment, Uid uid,
                                                   const QStringList& files) {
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
    process->start(QStringLiteral(MABREL_PROGRAM), files);
  } else {
    process->start(QStringLiteral("setpriv"),
                   QStringList{QStringLiteral("--reuid=%1").arg(uid),
                               QStringLiteral("--regid=%1").arg(uid),
                               QStringLiteral("--clear-groups"), QStringLiteral(MABREL_PROGRAM)} +
                       files);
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
#ifdef __linux__
    // root's, and open to everyone: not nobody's own, so its starts go to
    // nobody's place under the home folder.
    takeNobodysPlaces(fs::perms::all);
    if (!nobodysHome_->bound()) QSKIP("cannot give nobody a home folder here");
    expected = home_ / ".cache" / "mabrel" / "mabrel.lock";
#endif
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

#ifdef __linux__
void MabrelProgramTest::takeNobodysPlaces(fs::perms mode) {
  for (const char* suffix : {"", ".1", ".2", ".3", ".4", ".5", ".6", ".7", ".8", ".9"}) {
    const fs::path folder = "/tmp/mabrel-" + std::to_string(kNobody) + suffix;
    fs::create_directory(folder);
    fs::permissions(folder, mode, fs::perm_options::replace);
  }
  home_ = temp_->path() / "home";
  fs::create_directory(home_);
  QCOMPARE(::chown(home_.c_str(), kNobody, kNobody), 0);
  nobodysHome_.emplace(home_, temp_->path() / "passwd");
}
#endif

void MabrelProgramTest::takenLockFoldersSendTheLockHome_data() {
  QTest::addColumn<int>("mode");
  // Open to everyone: whoever made them would hold nobody's lock and socket.
  QTest::newRow("made by another user, mode 0777") << 0777;
  // Closed to nobody: no lock at all, so copies would run side by side.
  QTest::newRow("made by another user, mode 0755") << 0755;
}

void MabrelProgramTest::takenLockFoldersSendTheLockHome() {
#ifndef __linux__
  QSKIP("another user's folders, told by Unix owners and modes: Linux only");
#else
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  QFETCH(int, mode);
  takeNobodysPlaces(fs::perms(mode));
  if (!nobodysHome_->bound()) QSKIP("cannot give nobody a home folder here");
  const fs::path lock = home_ / ".cache" / "mabrel" / "mabrel.lock";

  std::unique_ptr<QProcess> first = start({}, kNobody);
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY2(waitForHolder(*first, lock), qPrintable(first->readAllStandardError()));
  struct stat info {};
  QCOMPARE(::stat(lock.parent_path().c_str(), &info), 0);
  QCOMPARE(info.st_uid, kNobody);
  QCOMPARE(info.st_mode & 07777, 0700u);

  // A second start, whatever its environment says, finds the first and hands
  // it its file through the channel beside the lock.
  const std::string shot = mabrel::fixtures::makePicture({});
  mabrel::fixtures::writeFile(work_ / "photos.bin", shot);
  QCOMPARE(::chown(work_.c_str(), kNobody, kNobody), 0);
  fs::create_directory(temp_->path() / "elsewhere");
  const QString elsewhere = text(temp_->path() / "elsewhere");
  std::unique_ptr<QProcess> second =
      start({elsewhere, elsewhere, elsewhere}, kNobody, {text(work_ / "photos.bin")});
  QVERIFY(second->waitForStarted(10'000));
  const bool ended = second->waitForFinished(20'000);
  if (!ended) stop(*second);
  QVERIFY2(ended, "the second copy kept running");
  QCOMPARE(second->exitCode(), 0);
  QElapsedTimer clock;
  clock.start();
  while (!fs::exists(work_ / "photos_001.jpg") && clock.elapsed() < 20'000) QTest::qWait(25);
  QVERIFY2(fs::exists(work_ / "photos_001.jpg"), "the running copy never got the file");
  QCOMPARE(first->state(), QProcess::Running);
  QCOMPARE(lockHolder(lock), first->processId());

  // Nothing of nobody's went into the folders the other user made.
  for (const char* suffix : {"", ".1", ".9"}) {
    const fs::path folder = "/tmp/mabrel-" + std::to_string(kNobody) + suffix;
    QVERIFY2(fs::is_empty(folder), qPrintable(text(folder)));
  }
  stop(*first);
#endif
}

void MabrelProgramTest::noPlaceOfTheUsersAloneTakesNoLock() {
#ifndef __linux__
  QSKIP("another user's folders, told by Unix owners and modes: Linux only");
#else
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  takeNobodysPlaces(fs::perms::all);
  if (!nobodysHome_->bound()) QSKIP("cannot give nobody a home folder here");
  // The other user got into the home folder too: a .cache of theirs.
  fs::create_directory(home_ / ".cache");
  fs::permissions(home_ / ".cache", fs::perms::all, fs::perm_options::replace);

  // Better a second copy than none: the program starts, without a lock or
  // a channel anywhere another user could reach.
  std::unique_ptr<QProcess> copy = start({}, kNobody);
  QVERIFY(copy->waitForStarted(10'000));
  QTest::qWait(1'500);
  QCOMPARE(copy->state(), QProcess::Running);
  stop(*copy);
  QVERIFY(fs::is_empty(home_ / ".cache"));
  QVERIFY(fs::is_empty("/tmp/mabrel-" + std::to_string(kNobody)));
#endif
}

int main(int argc, char* argv[]) {
  // Before QApplication, while the process has one thread.
  isolated = mabrel::testing::isolateProgramCopies();
  QApplication app(argc, argv);
  MabrelProgramTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "mabrel_program_test.moc"
