// Tests of the single-instance lock: held while its holder runs, and never
// kept by whatever else is found in the lock file's place.
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "testing/qt_text.h"
#include "testing/temp_dir.h"
#include "ui/instance_lock.h"

namespace fs = std::filesystem;
using mabrel::InstanceLock;

using mabrel::testing::text;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class InstanceLockTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    temp_.emplace();
    lock_ = fs::canonical(temp_->path()) / "mabrel.lock";
  }
  void cleanup() { temp_.reset(); }

  void heldUntilReleased() {
    InstanceLock first(text(lock_));
    QVERIFY(first.acquire());
    QVERIFY(first.acquire());  // again by its holder: still held
    InstanceLock second(text(lock_));
    QVERIFY(!second.acquire());
    QCOMPARE(contents(lock_), std::to_string(QCoreApplication::applicationPid()) + "\n");
    first.release();
    QVERIFY(second.acquire());
    InstanceLock third(text(lock_));
    QVERIFY(!third.acquire());
  }

  void releasedLockNamesNoOne() {
    {
      InstanceLock lock(text(lock_));
      QVERIFY(lock.acquire());
    }
    QVERIFY(fs::exists(lock_));
    QCOMPARE(contents(lock_), std::string());
  }

  void unusablePlaceSkipsTheCheck() {
    // A folder where the file goes can be neither locked nor replaced.
    fs::create_directory(lock_);
    QVERIFY(InstanceLock(text(lock_)).acquire());
    QVERIFY(InstanceLock(text(lock_ / "missing" / "mabrel.lock")).acquire());
  }

#ifdef _WIN32
  void leftoverFilesNeverBlock_data() {
    QTest::addColumn<QString>("left");
    QTest::newRow("empty") << "empty";
    QTest::newRow("cut short in its first line") << "cut short";
    QTest::newRow("names a process that is gone") << "dead";
    QTest::newRow("read-only") << "read-only";
    // Someone looking at it (a viewer, a virus scanner) while a copy starts.
    QTest::newRow("open for reading") << "read";
  }
  void leftoverFilesNeverBlock() {
    QFETCH(QString, left);
    if (left == "cut short") {
      std::ofstream(lock_, std::ios::binary) << "12";
    } else if (left == "dead") {
      // A process id above any the system hands out.
      std::ofstream(lock_, std::ios::binary) << "2147483644\nMabrel.exe\n";
    } else {
      std::ofstream(lock_, std::ios::binary) << "";
    }
    if (left == "read-only")
      fs::permissions(lock_, fs::perms::owner_read, fs::perm_options::replace);
    std::optional<std::ifstream> reader;
    if (left == "read") reader.emplace(lock_, std::ios::binary);

    InstanceLock lock(text(lock_));
    QVERIFY(lock.acquire());
    // Taken over, it works as a fresh one: it names this process, and a
    // second start finds it held.
    QCOMPARE(contents(lock_), std::to_string(QCoreApplication::applicationPid()) + "\n");
    QVERIFY(!InstanceLock(text(lock_)).acquire());
    lock.release();
    QVERIFY(InstanceLock(text(lock_)).acquire());
  }
#else
  void plantedFilesNeverBlock_data() {
    QTest::addColumn<QString>("planted");
    QTest::newRow("empty") << "empty";
    QTest::newRow("names a process that is gone") << "dead";
    QTest::newRow("made by another user") << "other user";
    QTest::newRow("unreadable, of another user") << "unreadable";
    QTest::newRow("a link to another file") << "link";
    QTest::newRow("a pipe") << "pipe";
  }
  void plantedFilesNeverBlock() {
    QFETCH(QString, planted);
    const fs::path elsewhere = lock_.parent_path() / "elsewhere";
    std::ofstream(elsewhere) << "keep";
    if (planted == "empty") {
      std::ofstream{lock_};
    } else if (planted == "dead") {
      // A process id above any the system hands out.
      std::ofstream(lock_) << "2147483646\n";
    } else if (planted == "other user" || planted == "unreadable") {
      if (::geteuid() != 0) QSKIP("needs root to make a file of another user");
      std::ofstream(lock_) << "1\n";
      QCOMPARE(::chown(lock_.c_str(), 65534, 65534), 0);
      if (planted == "unreadable") fs::permissions(lock_, fs::perms::none);
    } else if (planted == "link") {
      fs::create_symlink(elsewhere, lock_);
    } else if (planted == "pipe") {
      QCOMPARE(::mkfifo(lock_.c_str(), 0600), 0);
    }

    InstanceLock lock(text(lock_));
    QVERIFY(lock.acquire());
    // The lock now works as a fresh one: a regular file of ours naming us,
    // which a second start finds held.
    struct stat info {};
    QCOMPARE(::lstat(lock_.c_str(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(contents(lock_), std::to_string(::getpid()) + "\n");
    QVERIFY(!InstanceLock(text(lock_)).acquire());
    QCOMPARE(contents(elsewhere), std::string("keep"));
  }

  void defaultPathIsTheUsersWhateverTheEnvironment() {
    const QString plain = InstanceLock::defaultPath();
    const fs::path folder = fs::path(plain.toStdString()).parent_path();
    struct stat info {};
    QCOMPARE(::lstat(folder.c_str(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(info.st_mode & 077, 0u);

    const char* names[] = {"XDG_RUNTIME_DIR", "TMPDIR", "HOME", "USER"};
    QByteArray saved[4];
    for (int i = 0; i < 4; ++i) saved[i] = qgetenv(names[i]);
    for (const char* name : names) qputenv(name, text(lock_.parent_path()).toUtf8());
    const QString changed = InstanceLock::defaultPath();
    for (const char* name : names) qunsetenv(name);
    const QString unset = InstanceLock::defaultPath();
    for (int i = 0; i < 4; ++i) {
      if (!saved[i].isNull()) qputenv(names[i], saved[i]);
    }
    QCOMPARE(changed, plain);
    QCOMPARE(unset, plain);
  }
#endif

 private:
  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path lock_;
};

QTEST_MAIN(InstanceLockTest)
#include "instance_lock_test.moc"
