#include "ui/file_handoff.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ui/name_text.h"

namespace mabrel {

namespace {

const QString kGreeting = QStringLiteral("Mabrel files 1");
constexpr char kReceipt = 1;
// A sender gets this long to say all it has to say; a second start says it
// at once.
constexpr int kSenderTimeMs = 5'000;
// How often the channel is checked to be still listening.
constexpr int kWatchMs = 500;

QByteArray greetingBytes() {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kGreeting;
  return bytes;
}

}  // namespace

QString handoffName(const QString& lockPath) {
  if (lockPath.isEmpty()) return {};
  QString base = lockPath;
  if (base.endsWith(QStringLiteral(".lock"))) base.chop(5);
#ifdef Q_OS_WIN
  // A pipe's name is one name, not a path.
  return QFileInfo(base).fileName() + QStringLiteral("-files");
#else
  return base + QStringLiteral(".files");
#endif
}

QStringList filesFromArguments(const QStringList& arguments) {
  QStringList files;
  for (const QString& argument : arguments) {
    // By the standard library, which keeps the bytes of carried text (Qt's
    // absolute path encodes it first); with the system's own separator, as
    // the run and its messages show paths.
    if (!argument.isEmpty()) {
      std::error_code ignored;
      files << carriedText(std::filesystem::absolute(carriedPath(argument), ignored)
                               .lexically_normal());
    }
  }
  return files;
}

namespace {

enum class Sent { Taken, CutOff, Failed };

// One attempt over a connected socket.
Sent sendOnce(QLocalSocket& socket, const QByteArray& message, const QDeadlineTimer& deadline) {
  const auto remaining = [&] { return int(qMax<qint64>(deadline.remainingTime(), 1)); };
  socket.write(message);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(remaining())) {
      return socket.state() == QLocalSocket::ConnectedState ? Sent::Failed : Sent::CutOff;
    }
  }
  while (socket.bytesAvailable() < 1) {
    if (!socket.waitForReadyRead(remaining())) {
      if (socket.bytesAvailable() > 0) break;
      return socket.state() == QLocalSocket::ConnectedState ? Sent::Failed : Sent::CutOff;
    }
  }
  char receipt = 0;
  return socket.getChar(&receipt) && receipt == kReceipt ? Sent::Taken : Sent::Failed;
}

}  // namespace

bool handOver(const QString& name, const QStringList& paths, int timeoutMs) {
  if (name.isEmpty()) return false;
  const QDeadlineTimer deadline(timeoutMs);
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kGreeting << paths;
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(name);
    // The running copy may not be listening yet, or may have cut this
    // connection off to make room while others crowd the channel: again,
    // until the time is up.
    if (socket.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 0)))) {
      const Sent sent = sendOnce(socket, message, deadline);
      if (sent == Sent::Taken) return true;
      if (sent == Sent::Failed) return false;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
}

HandoffServer::HandoffServer(QString name, std::function<void(const QStringList&)> receive,
                             QObject* parent)
    : QObject(parent), name_(std::move(name)), receive_(std::move(receive)) {}

HandoffServer::~HandoffServer() = default;

bool HandoffServer::listen() {
  if (name_.isEmpty()) return false;
  if (!server_) {
    // QLocalServer closes itself for good when taking a connection fails
    // (out of descriptors): the watch opens the channel again.
    watch_ = new QTimer(this);
    watch_->setInterval(kWatchMs);
    connect(watch_, &QTimer::timeout, this, [this] {
      if (!server_->isListening()) open();
    });
    watch_->start();
  }
  return open();
}

bool HandoffServer::open() {
  if (server_ && server_->isListening()) return true;
  delete server_;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &HandoffServer::accept);
  if (server_->listen(name_)) return true;
  // A socket file left by a copy that was killed, or by this copy's channel
  // that closed: this process holds the lock, so no one else is listening on
  // it.
  QLocalServer::removeServer(name_);
  return server_->listen(name_);
}

bool HandoffServer::isListening() const { return server_ && server_->isListening(); }

void HandoffServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // At most kMaxSenders are heard at a time: the one waiting longest makes
    // room for the newest, so a crowd of connections that say nothing holds
    // neither the window's descriptors nor the channel.
    senders_.erase(std::remove_if(senders_.begin(), senders_.end(),
                                  [](const QPointer<QLocalSocket>& sender) {
                                    return !sender || sender->property("done").toBool();
                                  }),
                   senders_.end());
    while (senders_.size() >= std::size_t(kMaxSenders)) {
      QPointer<QLocalSocket> oldest = senders_.front();
      senders_.pop_front();
      if (oldest) {
        oldest->abort();
        oldest->deleteLater();
      }
    }
    senders_.push_back(socket);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    QTimer::singleShot(kSenderTimeMs, socket, [socket] {
      if (!socket->property("done").toBool()) {
        socket->abort();
        socket->deleteLater();
      }
    });
    read(socket);
  }
}

void HandoffServer::read(QLocalSocket* socket) {
  if (socket->property("done").toBool()) return;
  // Anything that does not begin as this program's message is cut off as
  // soon as it shows, rather than read as a length to wait for.
  static const QByteArray greeting = greetingBytes();
  const QByteArray start = socket->peek(greeting.size());
  if (!greeting.startsWith(start) || socket->bytesAvailable() > kMaxMessage) {
    socket->abort();
    return;
  }
  QDataStream in(socket);
  in.setVersion(QDataStream::Qt_6_0);
  in.startTransaction();
  QString said;
  QStringList paths;
  in >> said >> paths;
  if (!in.commitTransaction()) {
    // Not all there yet, or not a list of paths.
    if (in.status() != QDataStream::ReadPastEnd) socket->abort();
    return;
  }
  socket->setProperty("done", true);
  receive_(paths);
  socket->putChar(kReceipt);
  socket->flush();
  socket->disconnectFromServer();
}

}  // namespace mabrel
