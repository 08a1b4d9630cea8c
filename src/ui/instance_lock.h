// InstanceLock: tells whether another copy of the program is already running
// for the same user.
//
// The main window takes the lock at start-up and keeps it for the life of the
// process; a second start finds it held and ends at once. The lock is a
// QLockFile, which records the holder's process id: a lock left behind by a
// copy that crashed or was killed is recognised as stale and taken over, so it
// never keeps the program from starting.
#pragma once

#include <QLockFile>
#include <QString>

namespace mabrel {

class InstanceLock {
 public:
  // path is the lock file; its folder must exist for the lock to work.
  explicit InstanceLock(const QString& path = defaultPath());
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting. Returns false only when another running
  // process holds it. When the lock cannot be used at all (a missing folder,
  // no permission) the check is skipped and this returns true: better a second
  // copy than a program that never starts.
  bool acquire();

  // Gives the lock up and removes its file, if this process holds it. Also
  // done on destruction; call it before ending the process without unwinding.
  void release();

  // The per-user lock file: "mabrel-<user>.lock" in the user's runtime folder
  // (XDG_RUNTIME_DIR) where there is one, else in the temporary folder, which
  // on Windows and macOS is the user's own.
  static QString defaultPath();

 private:
  QLockFile file_;
};

}  // namespace mabrel
