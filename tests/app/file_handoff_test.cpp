// Tests of files given to the program Mabrel: on its command line at start,
// and handed by a second start to the copy that runs. The real executable is
// started as separate processes with a runtime folder of their own (on
// Windows a temporary folder and a user name), so the lock and the handoff
// channel are this test's alone.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include <QPointer>
#include <QLocalServer>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "app/program.h"
#include "platform/path_text.h"
#include "testing/child_process.h"
#include "testing/jpeg_fixtures.h"
#include "testing/private_tmp.h"
#include "testing/qt_text.h"
#include "testing/saved_environment.h"
#include "testing/temp_dir.h"
#include "ui/file_handoff.h"
#include "ui/instance_lock.h"

namespace fs = std::filesystem;
using mabrel::fixtures::Frame;
using mabrel::fixtures::picture;
using mabrel::fixtures::randomBytes;
using mabrel::fixtures::readFile;
using mabrel::fixtures::writeFile;

using mabrel::testing::text;

namespace {

// Whether this process has a /tmp of its own (see main).
bool isolated = false;

// The variables the lock's place and the channel's name follow: the runtime
// folder on Unix; the temporary folder and the user's name on Windows.
#ifdef _WIN32
constexpr const char* kPlaceVariables[] = {"TEMP", "TMP", "USERNAME"};
#else
constexpr const char* kPlaceVariables[] = {"XDG_RUNTIME_DIR"};
#endif

// True once the file at path exists and holds bytes (it may still be written).
bool holds(const fs::path& path, const std::string& bytes) {
  std::error_code error;
  return fs::file_size(path, error) == bytes.size() && !error && readFile(path) == bytes;
}

#ifndef _WIN32
// A connection to the Unix-domain socket at path that says nothing, or -1.
int silentConnection(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::size_t(name.size()) >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many descriptors process pid holds open.
int openDescriptors(qint64 pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}
#endif

// Waits up to 20 s for condition, keeping this process's events going.
template <typename Condition>
bool waitFor(Condition condition) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20'000) {
    if (condition()) return true;
    QTest::qWait(25);
  }
  return condition();
}

}  // namespace

class FileHandoffTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void filesOnTheCommandLineRunAtStart();
  void secondStartHandsItsFilesToTheRunningCopy();
  void strangersOnTheChannelAreCutOff();
  void floodOfSilentConnectionsNeverClosesTheChannel();
  void channelThatClosesIsOpenedAgain();
  void userSettingsOptionKeepsSettingsInTheUsersFolder();
  void argumentsBecomeAbsolutePaths();
  void namesThatAreNotUtf8AreGivenAndHandedOver();

 private:
  std::unique_ptr<QProcess> start(const fs::path& folder, const QStringList& arguments);
  // Until the running copy listens for files.
  bool waitForChannel(const QProcess& process);
  void stop(QProcess& process);

  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path work_;
  fs::path elsewhere_;
  fs::path runtime_;
  QString channel_;
  std::optional<mabrel::testing::SavedEnvironment> saved_;
};

void FileHandoffTest::init() {
  if (!isolated) QSKIP("needs a private /tmp (a mount namespace: root)");
  temp_.emplace();
  const fs::path base = fs::canonical(temp_->path());
  work_ = base / "work";
  elsewhere_ = base / "elsewhere";
  runtime_ = base / "runtime";
  for (const fs::path& folder : {work_, elsewhere_, runtime_}) fs::create_directory(folder);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  saved_.emplace(kPlaceVariables);
  // The copies started inherit these.
#ifdef _WIN32
  const QString user = QStringLiteral("mabrel-test-%1").arg(QCoreApplication::applicationPid());
  qputenv("TEMP", text(runtime_).toLocal8Bit());
  qputenv("TMP", text(runtime_).toLocal8Bit());
  qputenv("USERNAME", user.toLocal8Bit());
  channel_ = mabrel::handoffName(mabrel::InstanceLock::defaultPath());
  // Named after this test's user, beside a lock in this test's folder.
  QCOMPARE(channel_, "mabrel-" + user + "-files");
  QCOMPARE(QFileInfo(mabrel::InstanceLock::defaultPath()).absolutePath(),
           QDir::fromNativeSeparators(text(runtime_)));
#else
  qputenv("XDG_RUNTIME_DIR", runtime_.string().c_str());
  channel_ = mabrel::handoffName(mabrel::InstanceLock::defaultPath());
  // Beside the one-copy lock, in this test's own /tmp.
  QVERIFY2(channel_.startsWith("/tmp/"), qPrintable(channel_));
#endif
}

void FileHandoffTest::cleanup() {
  saved_.reset();
  temp_.reset();
}

std::unique_ptr<QProcess> FileHandoffTest::start(const fs::path& folder,
                                                 const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  process->setProcessEnvironment(environment);
  process->setWorkingDirectory(text(folder));
  process->start(QStringLiteral(MABREL_PROGRAM), arguments);
  return process;
}

bool FileHandoffTest::waitForChannel(const QProcess& process) {
  return waitFor([&] {
           if (process.state() != QProcess::Running) return true;
           QLocalSocket probe;
           probe.connectToServer(channel_);
           return probe.waitForConnected(100);
         }) &&
         process.state() == QProcess::Running;
}

void FileHandoffTest::stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(10'000);
}

void FileHandoffTest::filesOnTheCommandLineRunAtStart() {
  const std::string one = picture(1, Frame::Baseline, 1500),
                    two = picture(2, Frame::Baseline, 1500);
  writeFile(elsewhere_ / "album.bin", randomBytes(2000, 3, true) + one + two);
  std::unique_ptr<QProcess> copy = start(work_, {text(elsewhere_ / "album.bin")});
  QVERIFY(copy->waitForStarted(10'000));
  // The run writes its pictures, then waits in its final message box.
  QVERIFY2(waitFor([&] { return holds(elsewhere_ / "album_002.jpg", two); }),
           "the file given at start did not run");
  QCOMPARE(readFile(elsewhere_ / "album_001.jpg"), one);
  QCOMPARE(copy->state(), QProcess::Running);
  QVERIFY(!fs::exists(work_ / "Mabrel.ini"));

  // A file handed over while that run waits for its box to be dismissed is
  // taken, and waits for the run's end rather than starting inside it.
  writeFile(elsewhere_ / "later.bin", picture(3, Frame::Baseline, 1500));
  std::unique_ptr<QProcess> second = start(elsewhere_, {"later.bin"});
  QVERIFY(second->waitForFinished(20'000));
  QCOMPARE(second->exitCode(), 0);
  QTest::qWait(500);
  QVERIFY(!fs::exists(elsewhere_ / "later_001.jpg"));
  stop(*copy);
}

void FileHandoffTest::secondStartHandsItsFilesToTheRunningCopy() {
  const std::string shot = picture(4, Frame::Baseline, 1500);
  writeFile(elsewhere_ / "photos.bin", randomBytes(3000, 5, true) + shot);
  std::unique_ptr<QProcess> first = start(work_, {});
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY2(waitForChannel(*first), "the first copy never listened for files");

  // Started from the source's folder with a relative name, as a shell would.
  std::unique_ptr<QProcess> second = start(elsewhere_, {"photos.bin"});
  QVERIFY(second->waitForStarted(10'000));
  const bool ended = second->waitForFinished(20'000);
  if (!ended) stop(*second);
  QVERIFY2(ended, "the second start kept running");
  QCOMPARE(second->exitStatus(), QProcess::NormalExit);
  QCOMPARE(second->exitCode(), 0);
  QCOMPARE(second->readAllStandardOutput(), QByteArray());
  QCOMPARE(second->readAllStandardError(), QByteArray());
  QVERIFY(!fs::exists(elsewhere_ / "Mabrel.ini"));

  // The first copy ran it, next to the source.
  QVERIFY2(waitFor([&] { return holds(elsewhere_ / "photos_001.jpg", shot); }),
           "the running copy did not run the handed file");
  QCOMPARE(first->state(), QProcess::Running);
  stop(*first);
}

void FileHandoffTest::strangersOnTheChannelAreCutOff() {
  writeFile(elsewhere_ / "photos.bin", picture(6, Frame::Baseline, 1500));
  std::unique_ptr<QProcess> first = start(work_, {});
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY(waitForChannel(*first));
#ifndef Q_OS_WIN
  // Only its owner may connect.
  QCOMPARE(
      QFileInfo(channel_).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
      QFile::Permissions());
#endif

  const QByteArray junk[] = {QByteArray("GET / HTTP/1.0\r\n\r\n"), QByteArray(64 * 1024, '\xff')};
  for (const QByteArray& bytes : junk) {
    QLocalSocket socket;
    socket.connectToServer(channel_);
    QVERIFY(socket.waitForConnected(5'000));
    socket.write(bytes);
    // The copy may cut it off before all is written.
    socket.waitForBytesWritten(5'000);
    // Cut off without a receipt.
    QVERIFY(waitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
    QCOMPARE(socket.readAll(), QByteArray());
  }
  // The copy goes on and still takes files.
  QCOMPARE(first->state(), QProcess::Running);
  std::unique_ptr<QProcess> second = start(elsewhere_, {"photos.bin"});
  QVERIFY(second->waitForFinished(20'000));
  QCOMPARE(second->exitCode(), 0);
  QVERIFY(waitFor([&] { return fs::exists(elsewhere_ / "photos_001.jpg"); }));
  stop(*first);
}

void FileHandoffTest::floodOfSilentConnectionsNeverClosesTheChannel() {
#ifdef _WIN32
  QSKIP("a flood of Unix-domain connections: the channel is a named pipe on Windows");
#else
  // More connections than the window has descriptors, each saying nothing.
  constexpr int kFlood = 1100;
  rlimit limit{};
  QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(kFlood + 200)) {
    limit.rlim_max = kFlood + 200;  // raising the hard limit needs root
  }
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kFlood + 200);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QSKIP(qPrintable(QString("cannot open %1 connections here: ").arg(kFlood) +
                     std::strerror(errno)));
  }
  const std::string shot = picture(8);
  writeFile(elsewhere_ / "photos.bin", shot);
  // The window inherits the usual limit, whatever this test raised.
  std::unique_ptr<QProcess> first = start(work_, {});
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY(waitForChannel(*first));
  const int before = openDescriptors(first->processId());

  std::vector<int> flood;
  int peak = 0;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = silentConnection(channel_);
    if (fd >= 0) flood.push_back(fd);
    if (i % 100 == 99) peak = std::max(peak, openDescriptors(first->processId()));
  }
  qInfo("%zu of %d silent connections made; the window held %d descriptors before, at most %d "
        "during the flood",
        flood.size(), kFlood, before, peak);
  QVERIFY(flood.size() > 1000);
  QVERIFY2(peak < before + 2 * mabrel::HandoffServer::kMaxSenders + 64,
           qPrintable(QString("%1 descriptors").arg(peak)));

  // While they all still hang on, a second start gets its file through.
  std::unique_ptr<QProcess> second = start(elsewhere_, {"photos.bin"});
  QVERIFY(second->waitForFinished(20'000));
  QCOMPARE(second->exitCode(), 0);
  QVERIFY2(waitFor([&] { return holds(elsewhere_ / "photos_001.jpg", shot); }),
           "the file handed over during the flood was not extracted");
  for (const int fd : flood) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  QCOMPARE(first->state(), QProcess::Running);
  QLocalSocket probe;
  probe.connectToServer(channel_);
  QVERIFY(probe.waitForConnected(5'000));
  stop(*first);
#endif
}

void FileHandoffTest::channelThatClosesIsOpenedAgain() {
#ifdef _WIN32
  QSKIP("descriptors run out for real on Unix only");
#else
  // QLocalServer closes itself for good when taking a connection fails; here
  // it fails for real: this process runs out of descriptors.
  const QString name = text(runtime_ / "channel.files");
  QStringList received;
  mabrel::HandoffServer server(name, [&](const QStringList& paths) { received += paths; });
  QVERIFY(server.listen());
  const QPointer<QLocalServer> original = server.findChild<QLocalServer*>();
  QVERIFY(original);

  rlimit saved{};
  QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(::dup(0));  // the lowest free descriptor, taken to learn it
  ::close(int(tight.rlim_cur));
  tight.rlim_cur += 16;
  QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> crowd;
  for (int fd; (fd = silentConnection(name)) >= 0;) crowd.push_back(fd);
  const int exhausted = errno;
  // The server's next accept finds no descriptor left.
  QTest::qWait(300);
  for (const int fd : crowd) ::close(fd);
  QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  QCOMPARE(exhausted, EMFILE);

  // Closed by the failure, then replaced by a channel that listens again.
  QTRY_VERIFY_WITH_TIMEOUT(!original && server.isListening(), 3'000);
  QLocalSocket sender;
  sender.connectToServer(name);
  QVERIFY(sender.waitForConnected(5'000));
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << QStringLiteral("Mabrel files 1") << QStringList{"/x/a.bin"};
  sender.write(message);
  QTRY_COMPARE(received, QStringList{"/x/a.bin"});
#endif
}

void FileHandoffTest::userSettingsOptionKeepsSettingsInTheUsersFolder() {
  // Each folder's Mabrel.ini sends pictures to a folder of its own; the
  // launcher's current folder is work_, as a menu's would be the home folder.
  const fs::path config = temp_->path() / "config";
  const fs::path userFolder = config / "mabrel";
  fs::create_directories(userFolder);
  const fs::path byCurrent = temp_->path() / "by-current";
  const fs::path byUser = temp_->path() / "by-user";
  for (const fs::path& folder : {byCurrent, byUser}) fs::create_directory(folder);
  // The settings line naming folder as the destination.
  const auto naming = [](const fs::path& folder) {
    std::string line(1, '"');
    line += mabrel::fromPath(folder);
    return line + "\",\"\"\r\n";
  };
  writeFile(work_ / "Mabrel.ini", naming(byCurrent));
  writeFile(userFolder / "Mabrel.ini", naming(byUser));
  mabrel::testing::SavedEnvironment saved(std::vector<const char*>{"XDG_CONFIG_HOME", "APPDATA"});
  qputenv("XDG_CONFIG_HOME", text(config).toLocal8Bit());
  qputenv("APPDATA", text(temp_->path()).toLocal8Bit());
#ifdef _WIN32
  fs::rename(userFolder, temp_->path() / "Mabrel");
#endif
  const std::string shot = picture(9);
  writeFile(elsewhere_ / "album.bin", shot);

  // As the desktop entry starts it, then as a start by hand there.
  for (const bool entry : {true, false}) {
    QStringList arguments{text(elsewhere_ / "album.bin")};
    if (entry) arguments.prepend(QString::fromLatin1(mabrel::kUserSettingsOption));
    std::unique_ptr<QProcess> copy = start(work_, arguments);
    QVERIFY(copy->waitForStarted(10'000));
    const fs::path into = entry ? byUser : byCurrent;
    QVERIFY2(waitFor([&] { return holds(into / "album_001.jpg", shot); }),
             entry ? "not the user folder's settings" : "not the current folder's settings");
    QVERIFY(!fs::exists((entry ? byCurrent : byUser) / "album_001.jpg"));
    stop(*copy);
    fs::remove(into / "album_001.jpg");
  }
}

void FileHandoffTest::argumentsBecomeAbsolutePaths() {
  // Relative names against the current folder, absolute ones as given, each
  // with the system's own separator, as the run and its messages show paths.
  const QString current = QDir::toNativeSeparators(QDir::currentPath());
#ifdef _WIN32
  const QStringList given = {"a.bin", "C:/x/b c.zip", "", "sub/c.pdf", "D:\\d\\e.lzh"};
  const QStringList expected = {current + "\\a.bin", "C:\\x\\b c.zip", current + "\\sub\\c.pdf",
                                "D:\\d\\e.lzh"};
  QCOMPARE(mabrel::handoffName("C:\\Users\\me\\AppData\\Local\\Temp\\mabrel-me.lock"),
           QString("mabrel-me-files"));
#else
  const QStringList given = {"a.bin", "/x/b c.zip", "", "sub/c.pdf"};
  const QStringList expected = {current + "/a.bin", "/x/b c.zip", current + "/sub/c.pdf"};
  QCOMPARE(mabrel::handoffName("/run/user/1000/mabrel-me.lock"),
           QString("/run/user/1000/mabrel-me.files"));
#endif
  QCOMPARE(mabrel::filesFromArguments(given), expected);
}

// A name that is not UTF-8, given on a second start's command line as its
// bytes, is handed over by them: the running copy extracts that very file,
// into pictures named with those bytes.
void FileHandoffTest::namesThatAreNotUtf8AreGivenAndHandedOver() {
#ifdef _WIN32
  QSKIP("Windows names are UTF-16, which Qt's arguments keep");
#else
  const std::string shot = picture(7);
  const std::string name = "\x8E\xCA\x90\x5E \xE9t\xE9";  // Shift_JIS and Latin-1
  writeFile(elsewhere_ / (name + ".bin"), randomBytes(1000, 8, true) + shot);
  std::unique_ptr<QProcess> first = start(work_, {});
  QVERIFY(first->waitForStarted(10'000));
  QVERIFY2(waitForChannel(*first), "the first copy never listened for files");

  // Started without Qt in between, so the argument is exactly these bytes.
  static constexpr const char* kPlatform[] = {"QT_QPA_PLATFORM"};
  const mabrel::testing::SavedEnvironment platform(kPlatform);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  mabrel::fixtures::TempDir streams;
  const auto second = mabrel::fixtures::runProgram(
      {MABREL_PROGRAM, {name + ".bin"}, elsewhere_, false}, streams.path());
  QCOMPARE(second.status, 0);

  QVERIFY2(waitFor([&] { return holds(elsewhere_ / (name + "_001.jpg"), shot); }),
           "the running copy did not run the file of that name");
  QCOMPARE(first->state(), QProcess::Running);
  stop(*first);
#endif
}

int main(int argc, char* argv[]) {
  // Before QApplication, while the process has one thread.
  isolated = mabrel::testing::isolateProgramCopies();
  QApplication app(argc, argv);
  FileHandoffTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "file_handoff_test.moc"
