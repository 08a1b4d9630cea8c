// InstanceLock: tells whether another copy of the program is already running
// for the same user.
//
// The main window takes the lock at start-up and keeps it for the life of the
// process; a second start finds it held and ends at once.
//
// On Unix the lock is an advisory lock (flock) on a file in a folder of the
// user's own, /tmp/mabrel-<uid>: the same place whatever the environment
// (runtime folder, temporary folder, home), so that every start by the user
// finds every other. The system drops the lock when its holder ends, however
// it ends, so a lock counts exactly while the copy holding it runs: a copy
// that crashed or was killed never blocks the next start, and neither does a
// file left there (empty, unreadable, made by someone else, naming a process
// that is gone). The holder writes its process id into the file, for people
// and tests to read; nothing decides by it.
//
// On Windows the lock is the file "mabrel-<user>.lock" in the user's
// temporary folder held open for writing with no one else allowed to write
// it; the system closes it when its holder ends, however it ends. Whatever a
// file found there holds, and whoever only reads it, it never blocks a start.
#pragma once

#include <QString>

#include <memory>

namespace mabrel {

class InstanceLock {
 public:
  // path is the lock file; its folder must exist for the lock to work.
  explicit InstanceLock(const QString& path = defaultPath());
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting. Returns false only when another running
  // process holds it. When the lock cannot be used at all (a missing folder,
  // something in the file's place that cannot be replaced) the check is
  // skipped and this returns true: better a second copy than a program that
  // never starts.
  bool acquire();

  // Gives the lock up, if this process holds it, and empties its file. Also
  // done on destruction; call it before ending the process without unwinding.
  void release();

  // The per-user lock file, "mabrel.lock" in the user's own lock folder, made
  // if need be. On Unix the folder is /tmp/mabrel-<uid> when that is a folder
  // of the user's alone (mode 0700, not a link), else the first such of
  // /tmp/mabrel-<uid>.1 to .9: a folder someone else made in the user's place
  // moves every start of the user to the same next one. On Windows it is
  // "mabrel-<user>.lock" in the temporary folder, which is the user's own.
  static QString defaultPath();

 private:
  struct Held;
  QString path_;
  std::unique_ptr<Held> held_;
};

}  // namespace mabrel
