// File handoff: a second start of the program with files hands them to the
// copy that runs, which runs them as drops.
//
// The copy that holds the instance lock listens on a local socket of the
// same user, named after the lock (handoffName): a Unix-domain socket beside
// the lock file, readable and writable by its owner only, or a named pipe on
// Windows. Nothing listens on a network. A second start connects, sends the
// absolute paths of its files and waits for the running copy's receipt.
//
// On the wire: a QDataStream (Qt 6.0 format) of the text "Mabrel files 1"
// and a QStringList of paths; the running copy answers one byte, 1, once it
// has queued them, and ends the connection.
//
// The running copy hears at most kMaxSenders connections at a time, each for
// at most a few seconds, and keeps its channel open whatever they do: a
// crowd of connections that send nothing costs it a bounded number of
// descriptors, and the next second start still gets through.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace mabrel {

// The channel that belongs with the instance lock at lockPath; empty (no
// channel) for an empty lockPath, which is no lock.
QString handoffName(const QString& lockPath);

// Files named on a command line (the program's name left out), made absolute
// against the current folder, with the system's own separator; carried text
// (ui/name_text.h) in and out, so names that are not UTF-8 keep their bytes.
QStringList filesFromArguments(const QStringList& arguments);

// Sends paths to the copy listening on name, waiting up to timeoutMs for it
// to listen and to answer (it may just be starting, or busy with others on
// the channel, which may cut a connection off: it is tried again). True once
// the copy has confirmed it took them.
bool handOver(const QString& name, const QStringList& paths, int timeoutMs);

class HandoffServer : public QObject {
  Q_OBJECT

 public:
  // Every list of paths received goes to receive, on the event loop.
  HandoffServer(QString name, std::function<void(const QStringList&)> receive,
                QObject* parent = nullptr);
  ~HandoffServer() override;

  // Starts listening, replacing a socket a copy that ended without tidying
  // up left behind (only the lock's holder calls this), and from then on
  // opens the channel again within a second whenever it has closed. False
  // when the channel cannot be made now (or the name is empty); the program
  // then goes on without it.
  bool listen();

  // Whether the channel is open at this moment.
  bool isListening() const;

  // A sender that has not finished within this many bytes is cut off.
  static constexpr qint64 kMaxMessage = 16 << 20;
  // Connections heard at the same time; a newer one cuts the oldest off.
  static constexpr int kMaxSenders = 16;

 private:
  bool open();
  void accept();
  void read(QLocalSocket* socket);

  QString name_;
  std::function<void(const QStringList&)> receive_;
  QLocalServer* server_ = nullptr;
  QTimer* watch_ = nullptr;
  std::deque<QPointer<QLocalSocket>> senders_;
};

}  // namespace mabrel
