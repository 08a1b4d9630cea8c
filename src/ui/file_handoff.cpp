#include "ui/file_handoff.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <system_error>
#include <utility>

#include "ui/name_text.h"

namespace mabrel {

namespace {

const QString kGreeting = QStringLiteral("Mabrel files 1");
constexpr char kReceipt = 1;
// A sender gets this long to say all it has to say.
constexpr int kSenderTimeMs = 10'000;

QByteArray greetingBytes() {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kGreeting;
  return bytes;
}

}  // namespace

QString handoffName(const QString& lockPath) {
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

bool handOver(const QString& name, const QStringList& paths, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(name);
    if (socket.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 0)))) break;
    // The running copy may not be listening yet.
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kGreeting << paths;
  socket.write(message);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1)))) return false;
  }
  while (socket.bytesAvailable() < 1) {
    if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)))) return false;
  }
  char receipt = 0;
  return socket.getChar(&receipt) && receipt == kReceipt;
}

HandoffServer::HandoffServer(QString name, std::function<void(const QStringList&)> receive,
                             QObject* parent)
    : QObject(parent), name_(std::move(name)), receive_(std::move(receive)) {}

HandoffServer::~HandoffServer() = default;

bool HandoffServer::listen() {
  if (server_) return server_->isListening();
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &HandoffServer::accept);
  if (server_->listen(name_)) return true;
  // A socket file left by a copy that was killed: this process holds the
  // lock, so no one else is listening on it.
  QLocalServer::removeServer(name_);
  return server_->listen(name_);
}

void HandoffServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    QTimer::singleShot(kSenderTimeMs, socket, [socket] {
      if (!socket->property("done").toBool()) socket->abort();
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
