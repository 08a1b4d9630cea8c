// PictureWriter: copies one picture's bytes out of the source into a file of
// its own, for the extraction run.
//
// A picture appears under its final name only when it has been written whole:
// the bytes go to a temporary file in the destination folder, which is then
// renamed over the final name. A failure part-way therefore leaves neither a
// shortened picture nor a damaged older file of the same name. The copy goes
// through one bounded block (or the kernel's copy_file_range where it works),
// never through a buffer the size of the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "extract/byte_stream.h"
#include "platform/file_access.h"

namespace mabrel {

// Why a copy failed. `side` says whether reading the source or writing the
// target went wrong. A short read (the source ended before the picture did)
// has side Read, shortRead() true and no error code.
class CopyFailure : public std::runtime_error {
 public:
  enum class Side { Read, Write };
  CopyFailure(Side side, std::error_code code, bool shortRead = false);

  Side side() const { return side_; }
  const std::error_code& code() const { return code_; }
  bool shortRead() const { return shortRead_; }

 private:
  Side side_;
  std::error_code code_;
  bool shortRead_;
};

enum class CopyMethod {
  Auto,    // copy_file_range for pictures at page-aligned offsets where the system
           // offers it, blocks otherwise
  Blocks,  // always read and write through the block buffer
};

// A picture PictureWriter copies before its length is known (see beginDraft).
struct PictureDraft {
  std::string source;
  std::int64_t offset = 0;
  std::string target;
  std::string temporary;  // the temporary file's name in its folder
  Folder folder;          // that folder, when the writer has none in use
  File out;
  std::int64_t copied = 0;  // bytes of the picture in `out`
  bool stopped = false;     // something went wrong; write() starts afresh
};

class PictureWriter {
 public:
  // Small enough that a block read in is still in the processor's cache when
  // it is written out, large enough that the calls' own cost stays small: a
  // misaligned gibibyte copied 15-20 % faster than with 128 KiB blocks, and
  // 1 MiB blocks measured slower and far less steady.
  static constexpr std::int64_t kBlockSize = 512 * 1024;
  // A draft grows in steps of this many bytes.
  static constexpr std::int64_t kDraftStep = std::int64_t{1} << 20;

  explicit PictureWriter(CopyMethod method = CopyMethod::Auto);

  // The folder every target is in, held open by the caller until
  // useFolder(nullptr): each picture and its temporary file are then made in
  // it by their names, whatever its path names meanwhile. Without one, each
  // picture's folder is opened by its path when the picture is written.
  void useFolder(const Folder* folder) { folder_ = folder; }

  // Whether `name` is the name of a temporary file of this writer's making,
  // and the process id it carries (0 for any other name).
  static bool isTemporaryName(const std::string& name);
  static long writerOfTemporary(const std::string& name);

  // Copies `length` bytes from 0-based `offset` of the file `source` to the
  // file `target` (both UTF-8 paths), replacing any file of that name unless
  // the user protected it from writing (a failure on the write side, as if it
  // had been opened for writing). The source is opened for this call only.
  // Throws CopyFailure; after a failure no temporary file is left behind and
  // `target` is as it was. While it is written, the temporary file carries
  // this process's id in its name and is locked, so that a run killed
  // part-way leaves one that the next run can tell from the files of a run
  // still going (see removeStaleTemporaries).
  void write(const std::string& source, std::int64_t offset, std::int64_t length,
             const std::string& target);

  // Writes a picture that came with its bytes (from a stream, which has no
  // offset to copy from) to `target`, in the same way: a temporary file,
  // renamed when whole. Throws CopyFailure with side Write.
  void writeBytes(const PictureBytes& bytes, const std::string& target);

  // A draft: a picture copied while the scan still looks for its end, so a
  // large picture need not wait for the whole scan of it before its copy
  // begins. beginDraft() names the picture it may be (its first byte in
  // `source`, the file it would go to); growDraft() copies it up to a file
  // offset the picture is known to reach; write() of that same picture then
  // copies only the rest and renames the draft over `target`. At most one
  // draft is under way; beginning another, or dropDraft(), removes it.
  //
  // A draft never fails on its own: whatever goes wrong while drafting (the
  // source gone or shortened, the disk full) stops the draft, and write()
  // then does all the work itself, failing exactly as it would have without
  // a draft. The source is opened by name for every stretch, as the scan
  // opens it, so a source changed under the run is seen as the scan sees it.
  void beginDraft(const std::string& source, std::int64_t offset, const std::string& target);
  void growDraft(std::int64_t end);
  bool hasDraft(std::int64_t offset, const std::string& target) const;
  void dropDraft();

  // Releases the block buffer; the next write allocates it again.
  void releaseBuffer();

 private:
  // A new name for a temporary file beside `target`, without its folder.
  std::string temporaryName(const std::string& target);
  // The folder `target` goes into: the one in use, else its own folder
  // opened into `own`. Throws a write failure when that cannot be opened.
  const Folder& folderOf(const std::string& target, Folder& own);
  // Runs fill(file) on a new file that becomes `target` once whole: a file
  // without a name, named then, or where the folder makes none (or `target`
  // exists, and is replaced), a temporary file beside `target`, renamed over
  // it. Nothing of it is left after any failure.
  template <typename Fill>
  void writeVia(const std::string& target, Fill fill);
  // The unnamed `out`, filled, becomes `name` in `folder`, replacing what
  // has that name through a temporary name and a rename.
  void nameWritten(const Folder& folder, File& out, const std::string& name,
                   const std::string& target);
  // Copies bytes [offset + done, offset + length) of `in` to [done, length)
  // of `out`.
  void copyBytes(const File& in, const File& out, std::int64_t offset, std::int64_t done,
                 std::int64_t length);
  void copyBlocks(const File& in, const File& out, std::int64_t offset, std::int64_t length,
                  std::int64_t done);

  struct AlignedDelete {
    void operator()(char* p) const;
  };

  using Draft = PictureDraft;
  // Finishes the draft of `target` holding `length` bytes; false when the
  // draft cannot be used (it is then removed).
  bool finishDraft(std::int64_t length, const std::string& target);

  std::optional<Draft> draft_;
  const Folder* folder_ = nullptr;
  // False once the folders written to made no unnamed file.
  bool unnamedFiles_ = true;
  CopyMethod method_;
  std::unique_ptr<char[], AlignedDelete> block_;
  std::int64_t blockBytes_ = 0;  // of block_
  std::mt19937_64 names_;
};

}  // namespace mabrel
