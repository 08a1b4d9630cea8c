#include "extract/picture_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/path_text.h"
#include "platform/system_reason.h"

namespace mabrel {
namespace {

[[noreturn]] void failRead(std::error_code code) {
  throw CopyFailure(CopyFailure::Side::Read, code);
}
[[noreturn]] void failWrite(std::error_code code) {
  throw CopyFailure(CopyFailure::Side::Write, code);
}
[[noreturn]] void failShort() { throw CopyFailure(CopyFailure::Side::Read, {}, true); }

}  // namespace

CopyFailure::CopyFailure(Side side, std::error_code code, bool shortRead)
    : std::runtime_error(shortRead ? "short read"
                                   : (side == Side::Read ? "read: " : "write: ") + code.message()),
      side_(side),
      code_(code),
      shortRead_(shortRead) {}

namespace {
// A seed of its own for each writer. The random device is opened once per
// thread: opening it costs more than the whole run of a small source, and
// the command line makes a writer per source.
std::random_device::result_type writerSeed() {
  thread_local std::random_device device;
  return device();
}
}  // namespace

PictureWriter::PictureWriter(CopyMethod method) : method_(method), names_(writerSeed()) {}

namespace {
// The kernel copies out of the page cache markedly slower into a misaligned
// buffer, and a plain allocation of this size is not page-aligned.
constexpr std::size_t kBlockAlign = 4096;

// The longest file name most file systems take (NAME_MAX), and the longest
// path Linux takes (PATH_MAX less the terminating NUL), in bytes. Elsewhere the
// limits count UTF-16 units, of which a name never has more than bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxPathBytes = 4095;
}  // namespace

void PictureWriter::AlignedDelete::operator()(char* p) const {
  ::operator delete[](p, std::align_val_t(kBlockAlign));
}

void PictureWriter::releaseBuffer() {
  block_.reset();
  blockBytes_ = 0;
}

// A temporary name is ".NAME.PID-RANDOM.part": the picture's name (or its
// start), the writer's process id in decimal and twelve random hexadecimal
// digits.
bool PictureWriter::isTemporaryName(const std::string& name) {
  return writerOfTemporary(name) > 0;
}

long PictureWriter::writerOfTemporary(const std::string& name) {
  constexpr std::string_view kEnd = ".part";
  constexpr std::size_t kRandom = 12;
  if (name.size() < 1 + 1 + 1 + 1 + kRandom + kEnd.size() || name[0] != '.' ||
      name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return 0;
  }
  const std::size_t randomStart = name.size() - kEnd.size() - kRandom;
  for (std::size_t i = randomStart; i < randomStart + kRandom; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::isupper(static_cast<unsigned char>(name[i]))) {
      return 0;
    }
  }
  if (name[randomStart - 1] != '-') return 0;
  std::size_t pidStart = randomStart - 1;
  while (pidStart > 1 && std::isdigit(static_cast<unsigned char>(name[pidStart - 1]))) --pidStart;
  const std::size_t digits = randomStart - 1 - pidStart;
  if (digits == 0 || digits > 9 || pidStart < 2 || name[pidStart - 1] != '.') return 0;
  long writer = 0;
  for (std::size_t i = pidStart; i < pidStart + digits; ++i) writer = writer * 10 + (name[i] - '0');
  return writer;
}

std::string PictureWriter::temporaryName(const std::string& target) {
  const std::size_t nameStart = fileNameStart(target);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%ld-%012llx.part", currentProcessId(),
                static_cast<unsigned long long>(names_() & 0xFFFFFFFFFFFFull));
  const std::size_t extra = 1 + std::strlen(suffix);
  // The temporary name is longer than the picture's, so a picture whose name
  // or path is near the system's limit would fail on it alone: it borrows only
  // as much of the picture's name as keeps it within both limits, cut where a
  // character begins.
  std::size_t keep = target.size() - nameStart;
  keep = std::min(keep, kMaxNameBytes > extra ? kMaxNameBytes - extra : 0);
  if (nameStart + extra + keep > kMaxPathBytes) {
    keep = kMaxPathBytes > nameStart + extra ? kMaxPathBytes - nameStart - extra : 0;
  }
  while (keep > 0 && (static_cast<unsigned char>(target[nameStart + keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + target.substr(nameStart, keep) + suffix;
}

const Folder& PictureWriter::folderOf(const std::string& target, Folder& own) {
  if (folder_) return *folder_;
  std::error_code error;
  own = openFolder(target.substr(0, fileNameStart(target)), error);
  if (error) failWrite(error);
  return own;
}

template <typename Fill>
void PictureWriter::writeVia(const std::string& target, Fill fill) {
  Folder own;
  const Folder& folder = folderOf(target, own);
  const std::string name = target.substr(fileNameStart(target));
  std::error_code error;
  // A file named once whole changes the folder once, where a temporary name
  // changes it three times (made, then removed and added by the rename): in
  // a folder many sources write into at once, those changes wait for each
  // other. A run killed meanwhile leaves nothing behind.
  if (unnamedFiles_) {
    File out = createUnnamedIn(folder, error);
    if (!error) {
      fill(out);
      nameWritten(folder, out, name, target);
      return;
    }
    // As it would fail again, the folders from now on get temporary names;
    // creating one gives the failure to tell, if there is one.
    unnamedFiles_ = false;
  }
  if (const std::error_code denied = checkReplaceableIn(folder, name)) failWrite(denied);
  std::string temporary;
  File out = createUniqueIn(folder, [&] { return temporaryName(target); }, temporary, error);
  if (error) failWrite(error);
  holdAsBeingWritten(out);
  try {
    fill(out);
    if (const std::error_code closed = out.close()) failWrite(closed);
    if (const std::error_code renamed = renameIn(folder, temporary, name)) failWrite(renamed);
  } catch (...) {
    out.close();
    removeQuietlyIn(folder, temporary);
    throw;
  }
}

void PictureWriter::nameWritten(const Folder& folder, File& out, const std::string& name,
                                const std::string& target) {
  const std::error_code named = nameIn(folder, out, name);
  if (!named) {
    // (A local file system reports nothing on closing; a failure there
    // leaves no picture that may lack its end.)
    if (const std::error_code closed = out.close()) {
      removeQuietlyIn(folder, name);
      failWrite(closed);
    }
    return;
  }
  if (named != std::errc::file_exists) failWrite(named);
  // Something has the name: a protected file stays, anything else is
  // replaced at once, as a rename replaces it.
  if (const std::error_code denied = checkReplaceableIn(folder, name)) failWrite(denied);
  std::string temporary;
  for (int tries = 0; temporary.empty(); ++tries) {
    const std::string candidate = temporaryName(target);
    const std::error_code e = nameIn(folder, out, candidate);
    if (!e) {
      temporary = candidate;
    } else if (e != std::errc::file_exists || tries == 100) {
      failWrite(e);
    }
  }
  holdAsBeingWritten(out);
  const std::error_code closed = out.close();
  const std::error_code renamed = closed ? closed : renameIn(folder, temporary, name);
  if (renamed) {
    removeQuietlyIn(folder, temporary);
    failWrite(renamed);
  }
}

void PictureWriter::write(const std::string& source, std::int64_t offset, std::int64_t length,
                          const std::string& target) {
  if (hasDraft(offset, target) && draft_->source == source && finishDraft(length, target)) return;
  dropDraft();
  std::error_code error;
  // The source is opened by name again: what stands there now must still be
  // a regular file.
  File in = openRegularFile(source, error);
  if (error) failRead(error);
  writeVia(target, [&](const File& out) {
    copyBytes(in, out, offset, 0, length);
    in.close();
  });
}

void PictureWriter::beginDraft(const std::string& source, std::int64_t offset,
                               const std::string& target) {
  dropDraft();
  Draft& draft = draft_.emplace();
  draft.source = source;
  draft.offset = offset;
  draft.target = target;
  std::error_code error;
  const Folder* folder = folder_;
  if (!folder) {
    draft.folder = openFolder(target.substr(0, fileNameStart(target)), error);
    folder = &draft.folder;
  }
  if (!error) {
    draft.out =
        createUniqueIn(*folder, [&] { return temporaryName(target); }, draft.temporary, error);
  }
  if (error) {
    draft.temporary.clear();
    draft.stopped = true;
    return;
  }
  holdAsBeingWritten(draft.out);
}

void PictureWriter::growDraft(std::int64_t end) {
  if (!draft_ || draft_->stopped) return;
  Draft& draft = *draft_;
  // In whole steps of kDraftStep, so that every stretch but the last starts
  // where the first did relative to the pages (the kernel copies misaligned
  // stretches slowly) and each open of the source copies enough to be worth it.
  const std::int64_t want = (end - draft.offset) / kDraftStep * kDraftStep;
  if (want <= draft.copied) return;
  std::error_code error;
  File in = openRegularFile(draft.source, error);
  if (error) {
    draft.stopped = true;
    return;
  }
  try {
    copyBytes(in, draft.out, draft.offset, draft.copied, want);
    draft.copied = want;
  } catch (const CopyFailure&) {
    draft.stopped = true;
  }
}

bool PictureWriter::hasDraft(std::int64_t offset, const std::string& target) const {
  return draft_ && draft_->offset == offset && draft_->target == target;
}

void PictureWriter::dropDraft() {
  if (!draft_) return;
  draft_->out.close();
  if (!draft_->temporary.empty()) {
    removeQuietlyIn(folder_ ? *folder_ : draft_->folder, draft_->temporary);
  }
  draft_.reset();
}

bool PictureWriter::finishDraft(std::int64_t length, const std::string& target) {
  Draft& draft = *draft_;
  if (!draft.stopped && draft.copied < length) {
    std::error_code error;
    File in = openRegularFile(draft.source, error);
    if (error) return false;
    try {
      copyBytes(in, draft.out, draft.offset, draft.copied, length);
      draft.copied = length;
    } catch (const CopyFailure&) {
      return false;
    }
  }
  // A draft longer than the picture (which the scan's word rules out) is of
  // no use; so is one that stopped. write() then copies it all afresh.
  if (draft.stopped || draft.copied != length) return false;
  const Folder& folder = folder_ ? *folder_ : draft.folder;
  const std::string name = target.substr(fileNameStart(target));
  if (checkReplaceableIn(folder, name)) return false;
  if (draft.out.close()) return false;
  if (renameIn(folder, draft.temporary, name)) return false;
  draft_.reset();
  return true;
}

void PictureWriter::writeBytes(const PictureBytes& bytes, const std::string& target) {
  writeVia(target, [&](const File& out) {
    std::int64_t at = 0;
    for (const std::string_view piece : {bytes.first, bytes.second}) {
      if (const std::error_code wrote =
              writeAt(out, at, piece.data(), static_cast<std::int64_t>(piece.size()))) {
        failWrite(wrote);
      }
      at += static_cast<std::int64_t>(piece.size());
    }
  });
}

void PictureWriter::copyBytes(const File& in, const File& out, std::int64_t offset,
                              std::int64_t done, std::int64_t length) {
  if (method_ == CopyMethod::Auto && offset % kBlockAlign == 0) {
    // The kernel copies without passing the bytes through this process (and
    // shares extents where the file system can). From a misaligned offset it
    // copies slower than the block copy does, and no file system can share
    // extents there, so only aligned pictures go this way. Any failure other
    // than a full disk hands over to the block copy, which then either manages
    // or names the side that failed precisely; so does a zero return, which
    // some kernels give for files they cannot copy this way, and which is all
    // a system without such a copy gives.
    std::error_code error;
    while (done < length) {
      const std::int64_t got = kernelCopy(in, offset + done, out, done, length - done, error);
      if (got > 0) {
        done += got;
        continue;
      }
      if (error && isDiskFull(error)) failWrite(error);
      break;
    }
  }
  if (done < length) copyBlocks(in, out, offset, length, done);
}

void PictureWriter::copyBlocks(const File& in, const File& out, std::int64_t offset,
                               std::int64_t length, std::int64_t done) {
  // No larger than the picture needs: a small picture's block comes from
  // the heap, not from pages mapped for it (and unmapped with it).
  const auto align = static_cast<std::int64_t>(kBlockAlign);
  const std::int64_t need =
      std::clamp((length - done + align - 1) / align * align, align, kBlockSize);
  if (!block_ || blockBytes_ < need) {
    block_.reset();
    block_.reset(new (std::align_val_t(kBlockAlign)) char[static_cast<std::size_t>(need)]);
    blockBytes_ = need;
  }
  std::error_code error;
  while (done < length) {
    const std::int64_t want = std::min<std::int64_t>(length - done, blockBytes_);
    const std::int64_t got = readAt(in, offset + done, block_.get(), want, error);
    if (error) failRead(error);
    if (got < want) failShort();
    if (const std::error_code wrote = writeAt(out, done, block_.get(), got)) failWrite(wrote);
    done += got;
  }
}

}  // namespace mabrel
