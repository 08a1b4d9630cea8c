#include "extract/layers/filesystem_layer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "extract/layers/sleuth_kit.h"
#include "extract/source_file.h"

namespace mabrel {
namespace {

constexpr std::size_t kPiece = 256 * 1024;

unsigned byteAt(std::string_view head, std::size_t at) {
  return static_cast<unsigned char>(head[at]);
}
unsigned le16(std::string_view head, std::size_t at) {
  return byteAt(head, at) | byteAt(head, at + 1) << 8;
}

bool isPowerOfTwo(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// A FAT boot sector's BPB: a jump, a sector size, a cluster size, reserved
// sectors and one or two FATs as FAT12/16/32 have them.
bool fatBootSector(std::string_view head) {
  const bool jump = (byteAt(head, 0) == 0xEB && byteAt(head, 2) == 0x90) || byteAt(head, 0) == 0xE9;
  const unsigned sectorSize = le16(head, 11);
  return jump && sectorSize >= 512 && sectorSize <= 4096 && isPowerOfTwo(sectorSize) &&
         isPowerOfTwo(byteAt(head, 13)) && le16(head, 14) >= 1 && byteAt(head, 16) >= 1 &&
         byteAt(head, 16) <= 2;
}

// An MBR: four entries, each empty or of a known status, at least one used.
bool masterBootRecord(std::string_view head) {
  bool used = false;
  for (std::size_t entry = 446; entry < 510; entry += 16) {
    const unsigned status = byteAt(head, entry);
    if (status != 0x00 && status != 0x80) return false;
    const std::uint32_t start = static_cast<std::uint32_t>(le16(head, entry + 8)) |
                                static_cast<std::uint32_t>(le16(head, entry + 10)) << 16;
    if (byteAt(head, entry + 4) != 0) {
      if (start == 0) return false;
      used = true;
    }
  }
  return used;
}

// The Sleuth Kit's functions, which open() has loaded before any is called.
const SleuthKit& tsk() {
  static const SleuthKit* const kit = [] {
    std::string why;
    return sleuthKit(why);
  }();
  return *kit;
}

std::string tskError(const char* otherwise) {
  const char* said = tsk().error_get();
  std::string out = said && *said ? said : otherwise;
  tsk().error_reset();
  // The Sleuth Kit ends its messages with a newline.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct CloseImage {
  void operator()(TSK_IMG_INFO* i) const { tsk().img_close(i); }
};
struct CloseVolumes {
  void operator()(TSK_VS_INFO* v) const { tsk().vs_close(v); }
};
struct CloseFs {
  void operator()(TSK_FS_INFO* f) const { tsk().fs_close(f); }
};

// One file read from its start, each piece counted against the unpack limit;
// a failed read or the limit ends it, the walk sees which.
class FileStream final : public ByteStream {
 public:
  FileStream(TSK_FS_FILE* file, std::int64_t size, LayerContext& context)
      : file_(file), size_(size), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_ && at_ < size_) {
      const std::size_t take =
          std::min({n - out, kPiece, static_cast<std::size_t>(size_ - at_)});
      if (!context_.unpacked(static_cast<std::int64_t>(take))) {
        limit_ = true;
        break;
      }
      const ssize_t got =
          tsk().fs_file_read(file_, at_, dst + out, take, TSK_FS_FILE_READ_FLAG_NONE);
      if (got <= 0) {
        failed_ = true;
        error_ = tskError("a read failed");
        break;
      }
      at_ += got;
      out += static_cast<std::size_t>(got);
    }
    return out;
  }
  bool limitReached() const { return limit_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  TSK_FS_FILE* file_;
  std::int64_t size_;
  std::int64_t at_ = 0;
  LayerContext& context_;
  bool limit_ = false;
  bool failed_ = false;
  std::string error_;
};

// Where a file's bytes lie in the image, as runs of consecutive blocks, so
// that they are read from the image in large pieces: The Sleuth Kit's own
// read goes a block at a time through its cache, several times slower than
// the disk. A file whose data is not plain blocks (an NTFS file resident in
// its record, a compressed one) is not mapped, and The Sleuth Kit reads it.
struct Extent {
  std::int64_t at;  // in the image; -1 for a sparse run, all zeros
  std::int64_t length;
};

struct Mapping {
  const TSK_FS_INFO* fs;
  bool deleted;
  std::vector<Extent> extents;
  std::int64_t covered = 0;  // bytes of the file mapped, from its start
  bool plain = true;
};

// Adds `blocks` blocks at block `address` (or zeros, for a sparse run) to
// the file's extents, up to its `size`; false for an address past the end
// of any image (a damaged file, which The Sleuth Kit's own read makes of
// what it can).
bool addBlocks(Mapping& map, TSK_DADDR_T address, TSK_DADDR_T blocks, bool sparse,
               std::int64_t size) {
  const auto block = static_cast<TSK_DADDR_T>(map.fs->block_size);
  if (block == 0 || blocks > static_cast<TSK_DADDR_T>(INT64_MAX) / block) return false;
  const TSK_DADDR_T room = static_cast<TSK_DADDR_T>(INT64_MAX - map.fs->offset) / block;
  if (!sparse && (blocks > room || address > room - blocks)) return false;
  const std::int64_t bytes =
      std::min(static_cast<std::int64_t>(blocks * block), size - map.covered);
  const std::int64_t at = sparse ? -1 : map.fs->offset + static_cast<std::int64_t>(address * block);
  if (!map.extents.empty()) {
    Extent& last = map.extents.back();
    if ((at < 0 && last.at < 0) || (at >= 0 && last.at >= 0 && last.at + last.length == at)) {
      last.length += bytes;
      map.covered += bytes;
      return true;
    }
  }
  map.extents.push_back({at, bytes});
  map.covered += bytes;
  return true;
}

// An allocated file's extents read off the runs The Sleuth Kit keeps for
// it, where they say everything: plain blocks from its first byte to its
// size, none of them yet to be found or encrypted. Walking the file instead
// asks for every block whether it is allocated, which took a fifth of the
// time a card's files took to read and scan. False leaves the file to the
// walk.
bool mapRuns(TSK_FS_FILE* file, std::int64_t size, Mapping& map) {
  const TSK_FS_ATTR* attr = tsk().fs_file_attr_get(file);
  tsk().error_reset();
  if (attr == nullptr || !(attr->flags & TSK_FS_ATTR_NONRES) ||
      (attr->flags & (TSK_FS_ATTR_RES | TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) ||
      attr->nrd.skiplen != 0 || attr->size != size || attr->nrd.initsize != size) {
    return false;
  }
  const auto block = static_cast<TSK_DADDR_T>(map.fs->block_size);
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run && map.covered < size; run = run->next) {
    if ((run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_ENCRYPTED)) ||
        run->len == 0 || block == 0 || run->offset > static_cast<TSK_DADDR_T>(INT64_MAX) / block ||
        static_cast<std::int64_t>(run->offset * block) != map.covered ||
        !addBlocks(map, run->addr, run->len, (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) != 0,
                   size)) {
      return false;
    }
  }
  return map.covered == size;
}

TSK_WALK_RET_ENUM mapBlock(TSK_FS_FILE*, TSK_OFF_T offset, TSK_DADDR_T address, char*,
                           size_t length, TSK_FS_BLOCK_FLAG_ENUM flags, void* context) {
  auto& map = *static_cast<Mapping*>(context);
  // A deleted file's blocks as far as no file holds them now: the rest are
  // another's, whose bytes are not the deleted file's (The Sleuth Kit would
  // read them as its own).
  if (map.deleted && (flags & TSK_FS_BLOCK_FLAG_ALLOC) && !(flags & TSK_FS_BLOCK_FLAG_RES)) {
    return TSK_WALK_STOP;
  }
  if ((flags & (TSK_FS_BLOCK_FLAG_RES | TSK_FS_BLOCK_FLAG_COMP)) || offset != map.covered ||
      !addBlocks(map, address, 1, (flags & TSK_FS_BLOCK_FLAG_SPARSE) != 0,
                 map.covered + static_cast<std::int64_t>(length))) {
    map.plain = false;
    return TSK_WALK_STOP;
  }
  return TSK_WALK_CONT;
}

Mapping mapFile(TSK_FS_FILE* file, bool deleted, std::int64_t size) {
  Mapping map{file->fs_info, deleted, {}};
  if (!deleted) {
    if (mapRuns(file, size, map)) return map;
    map.extents.clear();
    map.covered = 0;
  }
  if (tsk().fs_file_walk(file, TSK_FS_FILE_WALK_FLAG_AONLY, mapBlock, &map) != 0) {
    if (!deleted) map.plain = false;  // The Sleuth Kit's own read says why
  }
  tsk().error_reset();
  return map;
}

// A mapped file read from the image in pieces of up to kPiece bytes.
class ExtentStream final : public ByteStream {
 public:
  ExtentStream(SourceFile& image, const Mapping& map, std::int64_t size, LayerContext& context)
      : image_(image), map_(map), size_(size), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_ && at_ < size_ && extent_ < map_.extents.size()) {
      const Extent& e = map_.extents[extent_];
      const std::int64_t take = std::min({static_cast<std::int64_t>(n - out), static_cast<std::int64_t>(kPiece),
                                          e.length - within_, size_ - at_});
      if (!context_.unpacked(take)) {
        limit_ = true;
        break;
      }
      std::int64_t got = take;
      if (e.at < 0) {
        std::memset(dst + out, 0, static_cast<std::size_t>(take));
      } else {
        try {
          got = image_.readAt(e.at + within_, dst + out, take);
        } catch (const std::system_error& error) {
          error_ = error.code().message();
          got = 0;
        }
        if (got < take) {
          failed_ = true;
          if (error_.empty()) error_ = "the image ends inside the file";
        }
      }
      out += static_cast<std::size_t>(got);
      at_ += got;
      within_ += got;
      if (within_ == e.length) {
        ++extent_;
        within_ = 0;
      }
    }
    return out;
  }
  std::optional<std::int64_t> placeOf(std::int64_t offset, std::int64_t length) const override {
    if (offset < 0 || length <= 0 || offset + length > size_) return std::nullopt;
    std::int64_t start = 0;  // of the extent, in the file
    for (const Extent& e : map_.extents) {
      if (offset < start + e.length) {
        if (e.at < 0 || offset + length > start + e.length) return std::nullopt;
        return e.at + (offset - start);
      }
      start += e.length;
    }
    return std::nullopt;
  }
  void eachPlace(const std::function<void(std::int64_t, std::int64_t)>& place) const override {
    std::int64_t start = 0;
    for (const Extent& e : map_.extents) {
      if (start >= size_) break;
      if (e.at >= 0) place(e.at, std::min(e.length, size_ - start));
      start += e.length;
    }
  }
  bool limitReached() const { return limit_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  SourceFile& image_;
  const Mapping& map_;
  std::int64_t size_;
  LayerContext& context_;
  std::size_t extent_ = 0;
  std::int64_t within_ = 0;
  std::int64_t at_ = 0;
  bool limit_ = false;
  bool failed_ = false;
  std::string error_;
};

// Where each inode of an ext file system lies and the size it claims, read
// from its superblock and group descriptors as The Sleuth Kit reads them (the
// descriptors in the block after the superblock, 64-bit ones only for an
// ext4 that says so and whose descriptors are 64 bytes or more, the high half
// of a size only for a regular file of a file system with large files), so
// that what an inode claims can be checked before The Sleuth Kit opens it:
// it allocates an inline-data inode's claimed size whole (a damaged root
// inode claiming 1.6 GB made it take 3 GB for a 3 KB image).
class ExtInodes {
 public:
  // nullopt when `fs` is no ext file system.
  static std::optional<ExtInodes> of(const TSK_FS_INFO* fs, SourceFile& image) {
    if (!TSK_FS_TYPE_ISEXT(fs->ftype)) return std::nullopt;
    unsigned char sb[0x100] = {};
    if (!read(image, fs->offset + 1024, sb, sizeof sb)) return std::nullopt;
    constexpr std::uint32_t kIncompat64Bit = 0x80;
    constexpr std::uint32_t kRoCompatLargeFile = 0x02;
    ExtInodes e(image);
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(sb[at] | sb[at + 1] << 8); };
    e.inodesPerGroup_ = le32(sb, 40);
    if (e.inodesPerGroup_ == 0 || fs->block_size == 0) return std::nullopt;
    e.offset_ = fs->offset;
    e.blockSize_ = fs->block_size;
    e.inodeSize_ = u16(88);
    const std::uint32_t descSize = u16(0xFE);
    e.wide_ = fs->ftype == TSK_FS_TYPE_EXT4 && (le32(sb, 96) & kIncompat64Bit) && descSize >= 64;
    e.descSize_ = std::max<std::uint32_t>(descSize, 32);
    e.largeFiles_ = (le32(sb, 100) & kRoCompatLargeFile) != 0;
    e.descriptors_ = (2048 + e.blockSize_ - 1) / e.blockSize_ * e.blockSize_;
    return e;
  }

  // The size inode `inum` claims, as The Sleuth Kit will take it; nullopt
  // where it cannot be read.
  std::optional<std::uint64_t> claimedSize(TSK_INUM_T inum) const {
    if (inum == 0) return std::nullopt;
    const std::uint64_t group = (inum - 1) / inodesPerGroup_;
    const std::uint64_t index = (inum - 1) % inodesPerGroup_;
    unsigned char d[64] = {};
    const std::size_t descBytes = wide_ ? 64 : 32;
    if (group > kMost / descSize_ ||
        !read(image_, offsetOf(descriptors_ + group * descSize_), d, descBytes)) {
      return std::nullopt;
    }
    std::uint64_t table = le32(d, 8);
    if (wide_) table |= std::uint64_t{le32(d, 0x28)} << 32;
    if (table > kMost / blockSize_ || index > kMost / std::max<std::uint64_t>(inodeSize_, 1)) {
      return std::nullopt;
    }
    // The Sleuth Kit reads the superblock's inode size, the rest as zeros.
    unsigned char inode[112] = {};
    const std::size_t bytes = std::min<std::size_t>(sizeof inode, inodeSize_);
    if (!read(image_, offsetOf(table * blockSize_ + index * inodeSize_), inode, bytes)) {
      return std::nullopt;
    }
    constexpr std::uint32_t kTypeMask = 0xF000;
    constexpr std::uint32_t kRegular = 0x8000;
    const bool regular = ((inode[0] | inode[1] << 8) & kTypeMask) == kRegular;
    std::uint64_t size = le32(inode, 4);
    if (regular && largeFiles_) size |= std::uint64_t{le32(inode, 108)} << 32;
    return size;
  }

 private:
  static constexpr std::uint64_t kMost = std::uint64_t{1} << 62;

  explicit ExtInodes(SourceFile& image) : image_(image) {}

  static std::uint32_t le32(const unsigned char* b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }
  static bool read(SourceFile& image, std::int64_t at, unsigned char* out, std::size_t count) {
    if (at < 0) return false;
    try {
      return image.readAt(at, out, static_cast<std::int64_t>(count)) ==
             static_cast<std::int64_t>(count);
    } catch (const std::exception&) {
      return false;
    }
  }
  // An offset in the image, or -1 past what an int64 holds.
  std::int64_t offsetOf(std::uint64_t inFs) const {
    constexpr auto kLast = static_cast<std::uint64_t>(INT64_MAX);
    const auto start = static_cast<std::uint64_t>(offset_);
    return inFs > kLast - start ? -1 : static_cast<std::int64_t>(start + inFs);
  }

  SourceFile& image_;
  std::int64_t offset_ = 0;
  std::uint64_t blockSize_ = 1024;
  std::uint64_t inodesPerGroup_ = 1;
  std::uint64_t inodeSize_ = 128;
  std::uint64_t descSize_ = 32;
  std::uint64_t descriptors_ = 2048;
  bool wide_ = false;
  bool largeFiles_ = false;
};

// While it lives, every inode The Sleuth Kit opens in `fs` (the walk's, and
// those it opens for a folder's entries) is first checked against `most`
// bytes: one claiming more is refused as corrupt, unopened, and remembered.
class InodeGuard {
 public:
  InodeGuard(TSK_FS_INFO* fs, ExtInodes inodes, std::uint64_t most)
      : fs_(fs), inodes_(std::move(inodes)), most_(most), original_(fs->file_add_meta) {
    guards().push_back(this);
    fs->file_add_meta = &InodeGuard::addMeta;
  }
  ~InodeGuard() {
    fs_->file_add_meta = original_;
    auto& all = guards();
    all.erase(std::find(all.begin(), all.end(), this));
  }
  InodeGuard(const InodeGuard&) = delete;
  InodeGuard& operator=(const InodeGuard&) = delete;

  // What inode `inum` claimed when it was refused; nullopt if it was not.
  std::optional<std::uint64_t> refused(TSK_INUM_T inum) const {
    const auto it = std::find_if(refused_.begin(), refused_.end(),
                                 [&](const auto& r) { return r.first == inum; });
    return it == refused_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Each thread's walks' guards: The Sleuth Kit calls back on the thread
  // that asked it to open a file.
  static std::vector<InodeGuard*>& guards() {
    thread_local std::vector<InodeGuard*> all;
    return all;
  }

  static uint8_t addMeta(TSK_FS_INFO* fs, TSK_FS_FILE* file, TSK_INUM_T inum) {
    const auto& all = guards();
    const auto it =
        std::find_if(all.rbegin(), all.rend(), [&](const InodeGuard* g) { return g->fs_ == fs; });
    if (it == all.rend()) return 1;  // no walk of this file system on this thread
    InodeGuard& guard = **it;
    if (const std::optional<std::uint64_t> size = guard.inodes_.claimedSize(inum);
        size && *size > guard.most_) {
      if (guard.refused_.size() < kRefusalsKept) guard.refused_.emplace_back(inum, *size);
      tsk().error_reset();
      tsk().error_set_errno(TSK_ERR_FS_INODE_COR);
      tsk().error_set_errstr("inode %" PRIuINUM " claims %" PRIu64 " bytes", inum, *size);
      return 1;
    }
    return guard.original_(fs, file, inum);
  }

  static constexpr std::size_t kRefusalsKept = 4096;

  TSK_FS_INFO* fs_;
  ExtInodes inodes_;
  std::uint64_t most_;
  uint8_t (*original_)(TSK_FS_INFO*, TSK_FS_FILE*, TSK_INUM_T);
  std::vector<std::pair<TSK_INUM_T, std::uint64_t>> refused_;
};

struct CloseDir {
  void operator()(TSK_FS_DIR* d) const { tsk().fs_dir_close(d); }
};
struct CloseFile {
  void operator()(TSK_FS_FILE* f) const { tsk().fs_file_close(f); }
};

// Folders deeper than this are not entered (a loop in a damaged image).
constexpr int kDepthLimit = 64;

// Walks one file system's folders from its root. Each folder is opened only
// after its size is checked against the file system's own: The Sleuth Kit
// maps a file's blocks before it reads any, and a damaged inode claiming
// terabytes would keep it mapping for hours.
class Walk {
 public:
  // `imageSize`: the bytes the file system can have at most, whatever its
  // superblock claims.
  Walk(TSK_FS_INFO* fs, SourceFile& image, std::int64_t imageSize, std::string prefix,
       LayerContext& context, InnerVisitor& visitor)
      : fs_(fs),
        image_(image),
        prefix_(std::move(prefix)),
        fsSize_(fs->block_size == 0 ||
                        fs->block_count > static_cast<TSK_DADDR_T>(imageSize) / fs->block_size
                    ? imageSize
                    : static_cast<std::int64_t>(fs->block_count * fs->block_size)),
        context_(context),
        visitor_(visitor) {
    if (std::optional<ExtInodes> inodes = ExtInodes::of(fs, image)) {
      guard_.emplace(fs, std::move(*inodes), static_cast<std::uint64_t>(fsSize_));
    }
  }

  // False once the unpack limit stopped it.
  bool run() {
    const std::unique_ptr<TSK_FS_FILE, CloseFile> root(
        tsk().fs_file_open_meta(fs_, nullptr, fs_->root_inum));
    if (!root || !root->meta) {
      if (!wasRefused(fs_->root_inum, prefix_.empty() ? "/" : prefix_)) {
        stopped(tskError("no root folder"));
      }
      tsk().error_reset();
      return true;
    }
    if (!fitsTheFileSystem(root->meta, prefix_)) return true;
    folder(fs_->root_inum, "", false, 0);
    return !limit_;
  }

 private:
  bool fitsTheFileSystem(const TSK_FS_META* meta, const std::string& name) {
    if (meta->size <= fsSize_) return true;
    claimsTooMuch(name, static_cast<std::uint64_t>(meta->size));
    return false;
  }

  void claimsTooMuch(const std::string& name, std::uint64_t size) {
    context_.note({Note::Kind::Unreadable, name, -1, 1,
                   "claims " + std::to_string(size) + " bytes, more than the file system's " +
                       std::to_string(fsSize_)});
  }

  // True when the guard refused to open inode `inum`, which is then noted
  // under `name`.
  bool wasRefused(TSK_INUM_T inum, const std::string& name) {
    if (!guard_) return false;
    const std::optional<std::uint64_t> size = guard_->refused(inum);
    if (size) claimsTooMuch(name, *size);
    return size.has_value();
  }

  void stopped(const std::string& why) {
    context_.note({Note::Kind::Stopped, last_.empty() ? prefix_ : last_, -1, 1, why});
  }

  void folder(TSK_INUM_T inum, const std::string& path, bool deleted, int depth) {
    if (!entered_.insert(inum).second) return;
    const std::unique_ptr<TSK_FS_DIR, CloseDir> dir(tsk().fs_dir_open_meta(fs_, inum));
    if (!dir) {
      // A deleted folder's clusters are often another's by now.
      if (!deleted) stopped(tskError("a folder could not be read"));
      tsk().error_reset();
      return;
    }
    const std::size_t count = tsk().fs_dir_getsize(dir.get());
    for (std::size_t i = 0; i < count && !limit_; ++i) {
      const std::unique_ptr<TSK_FS_FILE, CloseFile> file(tsk().fs_dir_get(dir.get(), i));
      if (!file) {
        tsk().error_reset();
        continue;
      }
      entry(file.get(), path, deleted, depth);
    }
  }

  void entry(TSK_FS_FILE* file, const std::string& path, bool inDeleted, int depth) {
    const TSK_FS_NAME* name = file->name;
    const TSK_FS_META* meta = file->meta;
    if (!name || !name->name || !*name->name) return;
    if (std::strcmp(name->name, ".") == 0 || std::strcmp(name->name, "..") == 0) return;
    if (!meta) {
      // A deleted entry's inode is whatever is left: no fault.
      if (!inDeleted && !(name->flags & TSK_FS_NAME_FLAG_UNALLOC)) {
        wasRefused(name->meta_addr, prefix_ + path + name->name);
      }
      tsk().error_reset();
      return;
    }
    if (name->type == TSK_FS_NAME_TYPE_VIRT || name->type == TSK_FS_NAME_TYPE_VIRT_DIR ||
        meta->type == TSK_FS_META_TYPE_VIRT || meta->type == TSK_FS_META_TYPE_VIRT_DIR) {
      return;
    }
    if (TSK_FS_TYPE_ISNTFS(fs_->ftype) && path.empty() && name->name[0] == '$') return;
    const bool ownDeleted = (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const bool deleted = inDeleted || ownDeleted;
    if (deleted && (meta->flags & TSK_FS_META_FLAG_ALLOC)) return;  // given to another file
    const std::string full =
        prefix_ + path + (ownDeleted ? "~deleted~/" : "") + name->name;
    if (meta->type == TSK_FS_META_TYPE_DIR) {
      if (depth + 1 >= kDepthLimit) {
        context_.note({Note::Kind::DepthLimit, full, -1, 1, ""});
        return;
      }
      if (deleted ? meta->size > fsSize_ : !fitsTheFileSystem(meta, full)) return;
      folder(meta->addr, full.substr(prefix_.size()) + '/', deleted, depth + 1);
      return;
    }
    if (meta->type != TSK_FS_META_TYPE_REG) return;
    if (!deleted && !seen_.insert(meta->addr).second) return;  // another name of one seen
    // A deleted file's size is whatever its entry still says: no fault.
    if (deleted ? meta->size > fsSize_ : !fitsTheFileSystem(meta, full)) return;
    const Mapping map = mapFile(file, deleted, meta->size);
    const std::int64_t size = deleted ? std::min<std::int64_t>(map.covered, meta->size) : meta->size;
    if (size <= 0) return;
    context_.pump();
    if (map.plain) {
      ExtentStream stream(image_, map, size, context_);
      yield(full, stream, size, deleted);
    } else {
      FileStream stream(file, size, context_);
      yield(full, stream, size, deleted);
    }
  }

  template <typename Stream>
  void yield(const std::string& name, Stream& stream, std::int64_t size, bool deleted) {
    visitor_.inner(name, stream, size);
    last_ = name;
    if (stream.limitReached()) {
      limit_ = true;
      return;
    }
    // A deleted file's clusters may since be another's or past the end:
    // what could be had of it is all there is, and no fault.
    if (stream.failed() && !deleted) {
      context_.note({Note::Kind::Unreadable, name, -1, 1, stream.error()});
    }
  }

  TSK_FS_INFO* fs_;
  SourceFile& image_;
  std::string prefix_;
  std::int64_t fsSize_;
  LayerContext& context_;
  InnerVisitor& visitor_;
  std::unordered_set<TSK_INUM_T> seen_;     // regular files yielded
  std::unordered_set<TSK_INUM_T> entered_;  // folders walked
  std::string last_;
  bool limit_ = false;
  std::optional<InodeGuard> guard_;
};

}  // namespace

int FileSystemLayer::bid(std::string_view head) const {
  const auto at = [&](std::size_t offset, std::string_view what) {
    return head.size() >= offset + what.size() && head.substr(offset, what.size()) == what;
  };
  if (at(3, "NTFS    ") || at(3, "EXFAT   ") || at(512, "EFI PART")) return 95;
  const bool bootSignature = head.size() >= 512 && byteAt(head, 510) == 0x55 && byteAt(head, 511) == 0xAA;
  if (bootSignature && fatBootSector(head)) return 90;
  // ext's magic, with a block size of 1 to 64 KiB and a revision of 0 or 1.
  if (at(1080, "\x53\xEF") && head.size() >= 1104 && le16(head, 1024 + 24) <= 6 &&
      le16(head, 1024 + 26) == 0 && byteAt(head, 1024 + 76) <= 1) {
    return 80;
  }
  if (at(1024, "H+\x00\x04") || at(1024, "HX\x00\x05")) return 70;
  if (bootSignature && masterBootRecord(head)) return 60;
  if (at(32769, "CD001")) return 40;
  return 0;
}

namespace {

// How much larger than the bytes at hand a file system may claim to be: an
// image of a card or a disk cut short claims more than it holds, but never
// a thousand times more.
constexpr std::int64_t kClaimBeyondImage = 1024;

// True when the ext superblock at `offset` of `file` claims a file system far
// larger than the `available` bytes. The Sleuth Kit sizes its tables of block
// groups by that claim before it reads a block (a damaged superblock claiming
// 2^54 blocks made it take gigabytes), so such a claim is refused first.
bool extClaimsTooMuch(SourceFile& file, std::int64_t offset, std::int64_t available) {
  unsigned char sb[0x154] = {};
  try {
    if (file.readAt(offset + 1024, sb, sizeof sb) != static_cast<std::int64_t>(sizeof sb)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(sb[at] | sb[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(u16(at)) | static_cast<std::uint64_t>(u16(at + 2)) << 16;
  };
  if (u16(56) != 0xEF53) return false;
  constexpr std::uint32_t kIncompat64Bit = 0x80;
  std::uint64_t blocks = u32(4);
  if (u32(96) & kIncompat64Bit) blocks |= u32(0x150) << 32;
  const std::uint32_t logBlock = static_cast<std::uint32_t>(u32(24));
  if (logBlock > 6) return true;  // blocks of more than 64 KiB
  const std::uint64_t blockSize = std::uint64_t{1024} << logBlock;
  const auto most = static_cast<std::uint64_t>(std::max<std::int64_t>(available, 1)) *
                    static_cast<std::uint64_t>(kClaimBeyondImage);
  return blocks > most / blockSize;
}

}  // namespace

void FileSystemLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  const std::optional<std::string> path = input.file();
  if (!path) return;
  if (std::string why; !sleuthKit(why)) {
    context.note({Note::Kind::Unreadable, "", -1, 1, why});
    return;
  }
  tsk().error_reset();
  SourceFile file(*path);
  const std::unique_ptr<TSK_IMG_INFO, CloseImage> image(
      tsk().img_open_utf8_sing(path->c_str(), TSK_IMG_TYPE_RAW, 0));
  if (!image) {
    context.note({Note::Kind::Unreadable, "", -1, 1, tskError("the image cannot be opened")});
    return;
  }
  // A file system on the whole image first (a card formatted without a
  // table, whose boot sector an MBR reader might take for one), then the
  // partitions of a table.
  if (extClaimsTooMuch(file, 0, image->size)) {
    context.note({Note::Kind::Unreadable, "", -1, 1,
                  "the file system claims to be far larger than the image"});
    return;
  }
  if (const std::unique_ptr<TSK_FS_INFO, CloseFs> fs(
          tsk().fs_open_img(image.get(), 0, TSK_FS_TYPE_DETECT));
      fs) {
    Walk(fs.get(), file, image->size, "", context, visitor).run();
    return;
  }
  const std::string noFs = tskError("no file system");
  const std::unique_ptr<TSK_VS_INFO, CloseVolumes> volumes(
      tsk().vs_open(image.get(), 0, TSK_VS_TYPE_DETECT));
  if (!volumes) {
    tsk().error_reset();
    context.note({Note::Kind::Unreadable, "", -1, 1, noFs});
    return;
  }
  int number = 0;
  for (TSK_PNUM_T i = 0; i < volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk().vs_part_get(volumes.get(), i);
    if (!part || !(part->flags & TSK_VS_PART_FLAG_ALLOC)) continue;
    const std::string prefix = "p" + std::to_string(++number) + "/";
    const auto partStart = static_cast<std::int64_t>(part->start) * volumes->block_size;
    const auto partBytes = static_cast<std::int64_t>(part->len) * volumes->block_size;
    if (extClaimsTooMuch(file, partStart, std::min(partBytes, image->size - partStart))) {
      context.note({Note::Kind::Unreadable, prefix.substr(0, prefix.size() - 1), -1, 1,
                    "the file system claims to be far larger than the partition"});
      continue;
    }
    const std::unique_ptr<TSK_FS_INFO, CloseFs> fs(tsk().fs_open_vol(part, TSK_FS_TYPE_DETECT));
    if (!fs) {
      context.note({Note::Kind::Unreadable, prefix.substr(0, prefix.size() - 1), -1, 1,
                    tskError("no file system")});
      continue;
    }
    const auto partSize = static_cast<std::int64_t>(part->len) * volumes->block_size;
    if (!Walk(fs.get(), file, std::min<std::int64_t>(image->size, partSize), prefix, context,
              visitor)
             .run()) {
      return;
    }
  }
}

}  // namespace mabrel
