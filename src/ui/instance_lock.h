// InstanceLock: tells whether another copy of the program is already running
// for the same user.
//
// The main window takes the lock at start-up and keeps it for the life of the
// process; a second start finds it held and ends at once.
//
// On Unix the lock is an advisory lock (flock) on a file in a folder of the
// user's own, /tmp/mabrel-<uid>, or ~/.cache/mabrel when someone else took
// that name first: the same place whatever the environment (runtime folder,
// temporary folder, home), so that every start by the user finds every
// other, and always a folder that no one but the user may enter, since the
// hand-over channel lies beside the lock (file_handoff.h). The system drops the lock when its holder ends, however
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
  // path is the lock file; its folder must exist for the lock to work. An
  // empty path is no lock: acquire() skips the check.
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
  // of the user's alone (mode 0700, not a link; tightened to 0700 when it is
  // the user's), else .cache/mabrel under the home folder the user database
  // names, made along folders that only the user (the home folder: or root)
  // may write to, .cache possibly through a link of the user's, the last one
  // the user's alone. Anything else someone made in either place is never
  // used; when neither serves, the path is empty and the check is skipped. On
  // Windows it is "mabrel-<user>.lock" in the temporary folder, which is the
  // user's own.
  static QString defaultPath();

 private:
  struct Held;
  QString path_;
  std::unique_ptr<Held> held_;
};

}  // namespace mabrel
