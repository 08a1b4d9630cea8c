// File access for the core: opening, positioned reads and writes, creating,
// renaming and removing files named by UTF-8 text, and folders held open so
// that the files made in them go where the folder was checked.
//
// Every operating-system branch of the core's file access lives here. The
// calls that open, read, write, create and copy go through one FileSystem,
// the system's own unless a test put a fake in its place (a disk that is full
// at its Nth byte, creation refused, a file that changes under its reader),
// so that such faults are tried as any user and on every platform. Failures
// come back as std::error_code values of the generic category (the system's
// errno), so that callers can name the path and give platform/system_reason's
// sentence for them; on Windows a failed open or create keeps the system's own
// code (platform/file_error), which tells the reason more precisely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace mabrel {

class MappedBytes;

// An open file, closed when the object goes. Holds a descriptor of the C
// runtime.
class File {
 public:
  File() = default;
  explicit File(int descriptor) : fd_(descriptor) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Closes the file now. The error is one the system deferred until the
  // close (a write that a network file system reports only then); closing a
  // file that is not open succeeds.
  std::error_code close();

 private:
  int fd_ = -1;
};

enum class FileType { Regular, Directory, Other };

// Which file an open file is: two opens that give the same identity opened
// the same file, whatever its name said meanwhile.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;  // the inode; the file index on Windows
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileType type = FileType::Other;
  std::int64_t length = 0;  // in bytes; meaningful for a regular file
  FileIdentity identity;
};

// An open folder. Files are made, replaced and removed in it by name relative
// to the folder itself, so that they go into the folder that was opened and
// checked, whatever its path names later (another folder, a link swapped in
// for it). On Windows the folder is checked when it is opened and its files
// are then named by its path.
class Folder {
 public:
  Folder() = default;
  // Takes `descriptor` (-1 on Windows) as the open folder named `path`,
  // which ends in a separator.
  Folder(std::string path, int descriptor) : path_(std::move(path)), fd_(descriptor), open_(true) {}
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool isOpen() const { return open_; }
  // The folder's path as it was opened, ending in a separator ("" for the
  // current folder).
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder, for messages (and on Windows, for
  // the calls themselves).
  std::string pathOf(const std::string& name) const { return path_ + name; }
  // The descriptor of the open folder; -1 on Windows.
  int descriptor() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool open_ = false;
};

// Every call below that opens, reads, writes, creates or copies goes through
// the FileSystem in use. The base class is the system's own; a test derives
// from it to add faults and installs its object with FileSystemOverride.
// Calls may come from several threads at once (a scan reading ahead).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual File openForReading(const std::string& path, std::error_code& error);
  virtual std::int64_t readAt(const File& file, std::int64_t offset, void* out,
                              std::int64_t count, std::error_code& error);
  virtual std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
                                  std::int64_t count);
  // See platform/mapped_bytes.
  virtual MappedBytes mapAt(const File& file, std::int64_t offset, std::int64_t count);
  virtual std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                                  std::int64_t outOffset, std::int64_t count,
                                  std::error_code& error);
  virtual File createExclusive(const std::string& path, std::error_code& error);
  // Creates `name` in `folder` as createExclusive creates a path.
  virtual File createIn(const Folder& folder, const std::string& name, std::error_code& error);
  // See createUnnamedIn and nameIn below.
  virtual File createUnnamedIn(const Folder& folder, std::error_code& error);
  virtual std::error_code nameIn(const Folder& folder, const File& file, const std::string& name);
  // Makes the folder `name` in `folder`; file_exists when the name is taken.
  virtual std::error_code makeFolderIn(const Folder& folder, const std::string& name);
};

// The FileSystem in use: the system's own unless an override is in place.
FileSystem& fileSystem();

// Puts `replacement` in place of the file system for the object's lifetime.
// Overrides nest; each must end before the one made before it, and none while
// another thread is using the file system.
class FileSystemOverride {
 public:
  explicit FileSystemOverride(FileSystem& replacement);
  ~FileSystemOverride();
  FileSystemOverride(const FileSystemOverride&) = delete;
  FileSystemOverride& operator=(const FileSystemOverride&) = delete;

 private:
  FileSystem* previous_;
};

// Opens `path` for reading. The open itself never waits: a named pipe without
// a writer (or a device that would wait for a line) opens at once, and reads
// from the file then wait as usual.
File openForReading(const std::string& path, std::error_code& error);

// Opens `path` for reading, as openForReading does, when what was opened is
// a regular file; checked on the open file, so a name swapped for something
// else just before the open is caught as well. A folder fails with
// is_a_directory, anything else (a pipe, a device, a socket) with
// invalid_argument.
File openRegularFile(const std::string& path, std::error_code& error);

// What the open file is, from the file itself rather than its name.
FileStatus statusOf(const File& file, std::error_code& error);

// While a pin lives, every openRegularFile of `path` (its exact text) must
// open the file `identity` names: another regular file there fails the open
// with fileChangedError(). For a source that is opened again by name for each
// stretch read from it, so that a file or link swapped in for it cannot put
// another file's bytes into what is made from it. The pin keeps the file
// open (`opened`, the file itself), so that its inode cannot pass to a new
// file while the pin lives. On Windows, where an open file stands in the way
// of removing or replacing it, it closes it at once: there a file's ID
// carries a sequence number, which a new file in a reused slot does not share.
class FilePin {
 public:
  FilePin(std::string path, FileIdentity identity, File opened);
  ~FilePin();
  FilePin(const FilePin&) = delete;
  FilePin& operator=(const FilePin&) = delete;

 private:
  std::uint64_t id_;
  File held_;
};

// The error of an open that found another file than the pinned one.
std::error_code fileChangedError();

// Reads up to `count` bytes at `offset` into `out`; returns how many were read,
// fewer only at the end of the file (or after a failure, which sets `error`).
std::int64_t readAt(const File& file, std::int64_t offset, void* out, std::int64_t count,
                    std::error_code& error);

// Writes all `count` bytes of `data` at `offset`.
std::error_code writeAt(const File& file, std::int64_t offset, const void* data,
                        std::int64_t count);

// Creates `path` for writing. It must not exist yet: any file, folder or
// symbolic link of that name makes it fail with file_exists, and a link is
// never followed. The usual permissions apply (the process's umask), as for
// any file the user creates.
File createExclusive(const std::string& path, std::error_code& error);

// Creates a new file, as createExclusive does, under the first name of
// `nextName` that nobody has taken, trying up to a hundred names; `chosen`
// gets the name. For a temporary file beside the one it will replace, so
// `nextName` should give names nobody can guess.
File createUnique(const std::function<std::string()>& nextName, std::string& chosen,
                  std::error_code& error);

// Whether the user may replace the file `path` by writing it anew: nothing
// (no error) when there is no such file or the user may write it;
// permission_denied when the user protected it. Renaming a new file over a
// protected one would succeed where writing it fails, so whoever replaces a
// file asks here first. A folder or a symbolic link of the name counts as
// nothing (a rename replaces the link itself, or fails for the folder).
//
// Root may write any file, so for root a file counts as protected when none of
// its write permissions is set, as after chmod a-w: the only sign of a
// protection root's own rights would override. On Windows a file is protected
// by its read-only attribute.
std::error_code checkReplaceable(const std::string& path);

// True when `path` is a symbolic link made by a user other than the one
// running the program (its effective user): in a folder others may write to,
// such a link may send what is written through it anywhere. False for
// anything else, and for every name on Windows.
bool isOtherUsersLink(const std::string& path);

// Renames `from` to `to`, replacing a file of that name.
std::error_code renameOver(const std::string& from, const std::string& to);

// Removes the file `path` if it is there; failures are ignored.
void removeQuietly(const std::string& path);

// Opens the folder `path`, following links: a destination the user named.
// Anything but a folder fails with not_a_directory.
Folder openFolder(const std::string& path, std::error_code& error);

// What stands where a subfolder should be, when it cannot be used.
enum class SubfolderProblem {
  None,
  OtherUsersLink,    // a symbolic link another user made
  OtherUsersFolder,  // a folder another user owns
  NotAFolder,        // a file, or a link to something other than a folder
};

// Opens the folder `name` in `parent`, first making it when `create` and
// nothing has that name; `created` tells whether it was made here. The
// checks are made on what was opened, never on a look at the name that
// something could follow: a folder must be the user's own (its owner the
// effective user), and a symbolic link is followed only when the user made it
// (then its target is the user's choice, whoever owns it). On Windows, where
// the program knows no other users' links, a folder or a link to one is
// taken. A refusal sets `problem`; a failure of the system sets `error`.
// Without `create`, a name nothing has is neither: the result is then not
// open.
Folder openSubfolder(const Folder& parent, const std::string& name, bool create, bool& created,
                     SubfolderProblem& problem, std::error_code& error);

// The calls above that name a path, for a name in an open folder.
File createUniqueIn(const Folder& folder, const std::function<std::string()>& nextName,
                    std::string& chosen, std::error_code& error);
std::error_code checkReplaceableIn(const Folder& folder, const std::string& name);
std::error_code renameIn(const Folder& folder, const std::string& from, const std::string& to);
void removeQuietlyIn(const Folder& folder, const std::string& name);

// A new file in `folder` that has no name yet (Linux's O_TMPFILE): nobody
// sees it, and it goes when it is closed unless nameIn has named it, so a
// file written whole and then named takes one change to the folder, where a
// temporary name and a rename take three. Fails with operation_not_supported
// where the system or the folder's file system makes no such files (Windows,
// FAT, network shares), and as creating a file there would fail otherwise.
File createUnnamedIn(const Folder& folder, std::error_code& error);
// Names the unnamed `file` (from createUnnamedIn) `name` in `folder`, as a
// new file: file_exists when something has that name, which stays as it was.
std::error_code nameIn(const Folder& folder, const File& file, const std::string& name);

// Whether `name` in `folder` could be created by the user: nothing when it
// could, else the error creating it would give (permission_denied, a
// read-only disk, ...). Tried by creating and at once removing a temporary
// file named by `nextName`, as the run creates its own.
std::error_code probeCreate(const Folder& folder, const std::function<std::string()>& nextName);

// Copies up to `count` bytes from `inOffset` of `in` to `outOffset` of `out`
// inside the kernel, without passing them through this process (and sharing
// extents where the file system can). Returns how many bytes were copied; 0
// when the system copies nothing this way (no such call here, files it cannot
// copy so, or the end of `in`), with `error` set when it failed for a reason
// worth telling (a full disk, for instance).
std::int64_t kernelCopy(const File& in, std::int64_t inOffset, const File& out,
                        std::int64_t outOffset, std::int64_t count, std::error_code& error);

// Locks the file being written against removal as a stale temporary file by
// another run (see removeStaleTemporaries); the lock goes with the file.
void holdAsBeingWritten(const File& file);

// Removes from `folder` the temporary files a run of this program left when
// it was killed part-way: names `isTemporary` accepts, regular files owned by
// the user, that no running program is writing (their writer's process id,
// which `writerOf` reads from the name, is gone, and nothing holds them
// locked; on Windows, a file still open for writing cannot be removed).
// Returns how many went.
int removeStaleTemporaries(const Folder& folder,
                           const std::function<bool(const std::string&)>& isTemporary,
                           const std::function<long(const std::string&)>& writerOf);

// This process's id, for names that tell which process wrote them.
long currentProcessId();

}  // namespace mabrel
