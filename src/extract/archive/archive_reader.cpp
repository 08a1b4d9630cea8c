#include "extract/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>
#ifndef _WIN32
#include <locale.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include "platform/ansi_text.h"
#include "platform/file_access.h"
#include "platform/path_text.h"

namespace mabrel {
namespace {

constexpr std::int64_t kMinDefaultUnpacked = std::int64_t{1} << 30;
constexpr std::int64_t kDefaultUnpackedRatio = 10;
// Bytes of a member looked at to tell an archive: enough for ISO 9660's
// signature at 32769.
constexpr std::size_t kHeadBytes = 32774;
constexpr std::size_t kNestedBlock = 64 * 1024;
constexpr std::size_t kSourceBlock = 128 * 1024;

#ifndef _WIN32
// libarchive converts names between their character set and the locale's,
// and the program runs in the C locale, whose ASCII holds no other name (a
// zip's UTF-8 name would come out as nothing). While it lives, this thread
// takes characters as UTF-8, the program's own text, and libarchive, which
// picks its character set when it first converts, keeps UTF-8 for the
// reader. Only libarchive's reading of headers and names runs so; where
// there is no C.UTF-8 locale, nothing changes.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_{};
};
#else
// Windows converts names itself (see newReader and entryName).
struct Utf8Names {};
#endif

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

ArchiveHandle newReader() {
  ArchiveHandle a(archive_read_new());
  archive_read_support_filter_all(a.get());
  // Every format but mtree, which is a list of other files to read from the
  // disk: a text file of that form must not lead the reading out of the
  // source.
  for (auto support : {archive_read_support_format_7zip, archive_read_support_format_ar,
                       archive_read_support_format_cab, archive_read_support_format_cpio,
                       archive_read_support_format_empty, archive_read_support_format_iso9660,
                       archive_read_support_format_lha, archive_read_support_format_rar,
                       archive_read_support_format_rar5, archive_read_support_format_tar,
                       archive_read_support_format_warc, archive_read_support_format_xar,
                       archive_read_support_format_zip}) {
    support(a.get());
  }
  // A compressed stream without an archive inside is one member.
  archive_read_support_format_raw(a.get());
#ifndef _WIN32
  // LHA's reader takes every name to wide characters in the locale's
  // character set (or the one given), and a name that does not convert (an
  // archive made on a Japanese Windows holds code page 932) stops the whole
  // reading. As ISO 8859-1 every byte converts, one character each, and
  // entryName takes the bytes back: the name as the bytes it holds, as other
  // names no character set is known for. (The conversion is made here, so
  // in UTF-8 too.)
  {
    [[maybe_unused]] const Utf8Names utf8;
    archive_read_set_options(a.get(), "lha:hdrcharset=ISO-8859-1");
  }
#endif
#ifdef _WIN32
  // Names an archive does not mark as UTF-8 (or UTF-16) are in the system's
  // ANSI code page, as archives made on Windows hold them; libarchive would
  // otherwise take each of their bytes for a character of its own (the
  // program runs in the C locale). The formats without the option ignore it.
  const std::string charset = "hdrcharset=" + ansiCharsetName();
  archive_read_set_options(a.get(), charset.c_str());
#endif
  return a;
}

// A reader that takes the stream as one member, whatever its bytes look like.
ArchiveHandle newRawReader() {
  ArchiveHandle a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_raw(a.get());
  return a;
}

// True when a stream that begins with `head` is to be read as one member:
// libarchive takes a block of 512 zero bytes for the end of an empty tar
// archive, and a disk image (a file system's first sector is zeros) would
// give nothing.
bool zeroBlock(std::string_view head) {
  return head.size() >= 512 &&
         std::all_of(head.begin(), head.begin() + 512, [](char c) { return c == 0; });
}

// True when `head`, a member's first bytes, is a compressed stream whose
// content begins with a zero block (see zeroBlock), as far as `head` alone
// decompresses. (A member is read only once, so this is told before its
// reader is opened.)
bool decompressesToZeroBlock(std::string_view head) {
  ArchiveHandle a = newRawReader();
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(a.get(), head.data(), head.size()) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK ||
      archive_filter_count(a.get()) <= 1) {
    return false;
  }
  std::array<char, 512> block{};
  std::size_t got = 0;
  while (got < block.size()) {
    const la_ssize_t n = archive_read_data(a.get(), block.data() + got, block.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return zeroBlock(std::string_view(block.data(), got));
}

std::string errorText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The next header, its names converted as Utf8Names says.
int nextHeader(archive* a, archive_entry** entry) {
  [[maybe_unused]] const Utf8Names utf8;
  return archive_read_next_header(a, entry);
}

std::string entryName(archive* a, archive_entry* entry) {
  [[maybe_unused]] const Utf8Names utf8;
#ifndef _WIN32
  if (archive_format(a) == ARCHIVE_FORMAT_LHA) {
    // Read as ISO 8859-1 (see newReader): each character one byte of the
    // name, unless the archive marked its names as UTF-16.
    if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
      std::string bytes;
      for (const wchar_t* c = wide; *c; ++c) {
        if (static_cast<unsigned long>(*c) > 0xFF) {
          bytes.clear();
          break;
        }
        bytes += static_cast<char>(*c);
      }
      if (!bytes.empty()) return bytes;
    }
  }
#else
  (void)a;
#endif
#ifdef _WIN32
  // On Windows libarchive keeps the names it converted as wide text, of
  // which it gives no UTF-8 form (and no narrow one in the C locale).
  if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
    return fromPath(std::filesystem::path(wide));
  }
#endif
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* name = archive_entry_pathname(entry)) return name;
  return "?";
}

// The name of what a compressed stream holds: its own name without the
// compression's suffix ("photo.jpg.gz" holds "photo.jpg").
std::string streamMemberName(const std::string& container) {
  static const char* const kSuffixes[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma",
                                          ".lz", ".Z",   ".z",  ".lzo", ".uu"};
  for (const char* suffix : kSuffixes) {
    const std::size_t n = std::strlen(suffix);
    if (container.size() > n && container.compare(container.size() - n, n, suffix) == 0) {
      return container.substr(0, container.size() - n);
    }
  }
  return container;
}

// Bytes decompressed so far against the limit.
struct Budget {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  bool reached = false;
};

// One member's data as a ByteStream, with its first bytes peeked at first.
class MemberStream final : public ByteStream {
 public:
  MemberStream(archive* a, Budget& budget) : archive_(a), budget_(budget) {}

  std::size_t read(char* dst, std::size_t n) override {
    if (headAt_ < head_.size()) {
      const std::size_t take = std::min(n, head_.size() - headAt_);
      std::memcpy(dst, head_.data() + headAt_, take);
      headAt_ += take;
      return take;
    }
    return readData(dst, n);
  }

  // Reads the member's first bytes (up to n) so they can be looked at; the
  // next reads give them again.
  std::string_view head(std::size_t n) {
    head_.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const std::size_t more = readData(head_.data() + got, n - got);
      if (more == 0) break;
      got += more;
    }
    head_.resize(got);
    return head_;
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  std::size_t readData(char* dst, std::size_t n) {
    if (failed_ || budget_.reached) return 0;
    const std::int64_t left = budget_.limit - budget_.used;
    if (left <= 0) {
      budget_.reached = true;
      return 0;
    }
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left));
    const la_ssize_t got = archive_read_data(archive_, dst, n);
    if (got < 0) {
      failed_ = true;
      error_ = errorText(archive_);
      return 0;
    }
    budget_.used += got;
    return static_cast<std::size_t>(got);
  }

  archive* archive_;
  Budget& budget_;
  std::string head_;
  std::size_t headAt_ = 0;
  bool failed_ = false;
  std::string error_;
};

// libarchive's read callback for an archive inside a member.
struct NestedInput {
  MemberStream* member;
  std::array<char, kNestedBlock> block;
};

la_ssize_t readNested(archive*, void* data, const void** buffer) {
  auto* input = static_cast<NestedInput*>(data);
  *buffer = input->block.data();
  return static_cast<la_ssize_t>(input->member->read(input->block.data(), input->block.size()));
}

// An archive read from a ByteStream: its first bytes are looked at before
// libarchive reads it (peekHead), then read again from the start.
struct StreamInput {
  ByteStream* stream;
  // On a page, as a file's bytes read into it lie in theirs: a few bytes
  // past that place, the kernel's copy slows up to fourfold.
  alignas(4096) std::array<char, kNestedBlock> block;
  std::string head;
  std::size_t headRead = 0;  // of `head`, handed on already

  std::string_view peekHead(std::size_t n) {
    head.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const std::size_t more = stream->read(head.data() + got, n - got);
      if (more == 0) break;
      got += more;
    }
    head.resize(got);
    return head;
  }
  std::size_t read(char* dst, std::size_t n) {
    if (headRead < head.size()) {
      const std::size_t take = std::min(n, head.size() - headRead);
      std::memcpy(dst, head.data() + headRead, take);
      headRead += take;
      return take;
    }
    return stream->read(dst, n);
  }
};

la_ssize_t readStream(archive*, void* data, const void** buffer) {
  auto* input = static_cast<StreamInput*>(data);
  *buffer = input->block.data();
  return static_cast<la_ssize_t>(input->read(input->block.data(), input->block.size()));
}

std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// A gzip stream inflated by zlib rather than by libarchive's filter, which
// throws away the block it was filling when the stream breaks off: up to
// 64 KiB of what came before a cut or damaged byte, all of a small stream.
// This gives every byte zlib delivers up to the damage, then ends and says
// where. Members one after another (`cat a.gz b.gz`) are one stream; bytes
// after the last member that begin no other are left, as gzip leaves them.
class GzipInput {
 public:
  // Reads up to n compressed bytes that follow the ones read; 0 at the end.
  using Compressed = std::function<std::size_t(char*, std::size_t)>;

  explicit GzipInput(Compressed compressed) : compressed_(std::move(compressed)) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) {
      damage_ = "gzip decompression failed";
      done_ = true;
    }
  }
  ~GzipInput() { inflateEnd(&z_); }
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  // A gzip member's header: its magic, deflate, no reserved flag set.
  static bool starts(std::string_view head) {
    return head.size() >= 4 && head.starts_with("\x1F\x8B\x08") &&
           (static_cast<unsigned char>(head[3]) & 0xE0) == 0;
  }

  // Up to n decompressed bytes; 0 at the end, whole or damaged.
  std::size_t read(char* dst, std::size_t n) {
    if (done_ || n == 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(dst);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const uInt wanted = z_.avail_out;
    while (z_.avail_out > 0 && !done_) {
      if (z_.avail_in == 0) {
        const std::size_t got = compressed_(in_.data(), in_.size());
        if (got == 0) {
          if (!between_) damage_ = "truncated gzip input";
          done_ = true;
          break;
        }
        read_ += static_cast<std::int64_t>(got);
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      if (between_) {
        if (z_.next_in[0] != 0x1F) {
          done_ = true;
          break;
        }
        inflateReset(&z_);
        between_ = false;
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        between_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        damage_ = z_.msg ? z_.msg : "gzip decompression failed";
        done_ = true;
      }
    }
    return wanted - z_.avail_out;
  }

  // Compressed bytes taken so far.
  std::int64_t consumed() const { return read_ - z_.avail_in; }

  // "" when the stream ended whole (or is not at its end yet); else what was
  // wrong and where.
  std::string damage() const {
    return damage_.empty() ? ""
                           : damage_ + " at byte " + std::to_string(consumed()) +
                                 " of the compressed stream";
  }

 private:
  Compressed compressed_;
  z_stream z_{};
  std::array<char, kNestedBlock> in_;
  std::int64_t read_ = 0;
  bool between_ = false;  // after a member's end
  bool done_ = false;
  std::string damage_;
};

// libarchive's read callback for a gzip stream: its decompressed bytes, the
// first ones peeked at first.
struct GzipFeed {
  explicit GzipFeed(GzipInput::Compressed compressed) : gzip(std::move(compressed)) {}
  GzipInput gzip;
  std::string head;
  bool headGiven = false;
  std::array<char, kNestedBlock> block;

  std::string_view peek(std::size_t n) {
    head.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const std::size_t more = gzip.read(head.data() + got, n - got);
      if (more == 0) break;
      got += more;
    }
    head.resize(got);
    return head;
  }
};

la_ssize_t readGzip(archive*, void* data, const void** buffer) {
  auto* feed = static_cast<GzipFeed*>(data);
  if (!feed->headGiven) {
    feed->headGiven = true;
    if (!feed->head.empty()) {
      *buffer = feed->head.data();
      return static_cast<la_ssize_t>(feed->head.size());
    }
  }
  *buffer = feed->block.data();
  return static_cast<la_ssize_t>(feed->gzip.read(feed->block.data(), feed->block.size()));
}

// A reader of the gzip stream `feed`: one member when its content begins
// with a zero block. Null when libarchive cannot open it.
ArchiveHandle openGzip(GzipFeed& feed) {
  ArchiveHandle a = zeroBlock(feed.peek(512)) ? newRawReader() : newReader();
  if (archive_read_open2(a.get(), &feed, nullptr, readGzip, nullptr, nullptr) != ARCHIVE_OK) {
    return nullptr;
  }
  return a;
}

}  // namespace

bool looksLikeArchive(std::string_view h) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return h.size() >= offset + magic.size() && h.substr(offset, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  return at(0, "PK\x03\x04"sv) || at(0, "PK\x05\x06"sv) || at(0, "PK00PK\x03\x04"sv) ||
         at(0, "7z\xBC\xAF\x27\x1C"sv) || at(0, "Rar!\x1A\x07"sv) || at(0, "MSCF\0\0\0\0"sv) ||
         at(0, "\x1F\x8B"sv) || at(0, "BZh"sv) ||
         at(0,
            "\xFD"
            "7zXZ\0"sv) ||
         at(0, "\x28\xB5\x2F\xFD"sv) || at(0, "\x04\x22\x4D\x18"sv) || at(0, "\x1F\x9D"sv) ||
         at(0, "\x5D\0\0"sv) || at(0, "LZIP"sv) || at(0, "\x89LZO\0\r\n\x1A\n"sv) ||
         at(0, "070707"sv) || at(0, "070701"sv) || at(0, "070702"sv) || at(0, "\xC7\x71"sv) ||
         at(0, "\x71\xC7"sv) || at(0, "!<arch>\n"sv) || at(0, "xar!"sv) || at(257, "ustar"sv) ||
         at(32769, "CD001"sv) ||
         (h.size() >= 7 && h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') &&
          h[6] == '-');
}

struct ArchiveReader::State {
  std::string path;
  ArchiveLimits limits;
  // Read from a stream instead of the file `path`, `name` naming it.
  std::unique_ptr<StreamInput> input;
  std::string name;
  // The source, opened by the platform layer (so any name opens, on Windows
  // too, and only a regular file); libarchive reads its descriptor and
  // leaves closing it to us, after the reader it outlives.
  File source;
  ArchiveHandle top;
  // For a source that is a gzip stream, inflated by zlib (see GzipInput),
  // which `top` does not read.
  std::unique_ptr<GzipFeed> gzip;
  std::int64_t gzipRead = 0;  // the source's bytes given to it
  archive_entry* firstEntry = nullptr;
  bool opened = false;
  Budget budget;
  ArchiveReport report;
  MemberVisitor* visitor = nullptr;

  // Reads the archive `a` whose first header has been read into `entry`
  // (null: none yet), at nesting `level` (1 for the source), its members'
  // paths starting with `prefix`; `container` names the stream it came from.
  // Returns the path of the last member read ("" for none).
  std::string readLevel(archive* a, archive_entry* entry, const std::string& prefix,
                        const std::string& container, int level) {
    std::string last;
    for (;;) {
      if (!entry) {
        const int r = nextHeader(a, &entry);
        if (r == ARCHIVE_EOF) return last;
        if (r < ARCHIVE_WARN) {
          report.stopped.push_back({last.empty() ? prefix : last, errorText(a)});
          return last;
        }
      }
      archive_entry* const current = std::exchange(entry, nullptr);
      if (archive_entry_filetype(current) != AE_IFREG) continue;
      const std::string name = archive_format(a) == ARCHIVE_FORMAT_RAW ? streamMemberName(container)
                                                                       : entryName(a, current);
      const std::string path = joined(prefix, name);
      last = path;
      if (archive_entry_is_data_encrypted(current) ||
          archive_entry_is_metadata_encrypted(current)) {
        report.encrypted.push_back(path);
        continue;
      }
      MemberStream member(a, budget);
      readMember(member, path, name, level);
      if (budget.reached) return last;
      if (member.failed()) report.unreadable.push_back({path, member.error()});
    }
  }

  // Reads the gzip stream `feed` at `level`; its damage, if any, is where
  // the reading stopped: in place of libarchive's words for what the
  // damage did to the archive inside, or after its last member.
  void readGzipLevel(GzipFeed& feed, const std::string& prefix, const std::string& container,
                     int level) {
    const std::size_t stops = report.stopped.size();
    std::string last;
    if (ArchiveHandle a = openGzip(feed)) {
      archive_entry* entry = nullptr;
      const int r = nextHeader(a.get(), &entry);
      if (r == ARCHIVE_EOF || archive_format(a.get()) == ARCHIVE_FORMAT_EMPTY) {
        // Nothing inside.
      } else if (r < ARCHIVE_WARN) {
        report.stopped.push_back({prefix, errorText(a.get())});
      } else {
        last = readLevel(a.get(), entry, prefix, container, level);
      }
    }
    // The rest of the stream after what the archive inside holds (a tar
    // archive's padding), read so that damage there, or the check at its
    // end failing, is told too; it counts against the limit.
    while (!budget.reached) {
      const std::int64_t left = budget.limit - budget.used;
      if (left <= 0) {
        budget.reached = true;
        break;
      }
      const std::size_t got = feed.gzip.read(
          feed.block.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                 left, static_cast<std::int64_t>(feed.block.size()))));
      if (got == 0) break;
      budget.used += static_cast<std::int64_t>(got);
    }
    if (budget.reached) return;
    if (const std::string damage = feed.gzip.damage(); !damage.empty()) {
      if (report.stopped.size() > stops) {
        report.stopped.resize(stops + 1);
        report.stopped.back().reason = damage;
      } else {
        report.stopped.push_back({last.empty() ? prefix : last, damage});
      }
    }
  }

  void readMember(MemberStream& member, const std::string& path, const std::string& name,
                  int level) {
    const std::string_view head = member.head(kHeadBytes);
    if (level < limits.maxLevels && GzipInput::starts(head)) {
      GzipFeed feed([&](char* dst, std::size_t n) { return member.read(dst, n); });
      readGzipLevel(feed, path, name, level + 1);
      return;
    }
    if (level < limits.maxLevels && looksLikeArchive(head)) {
      auto input = std::make_unique<NestedInput>();
      input->member = &member;
      ArchiveHandle nested = decompressesToZeroBlock(head) ? newRawReader() : newReader();
      if (archive_read_open2(nested.get(), input.get(), nullptr, readNested, nullptr, nullptr) !=
          ARCHIVE_OK) {
        report.stopped.push_back({path, errorText(nested.get())});
        return;
      }
      readLevel(nested.get(), nullptr, path, name, level + 1);
      return;
    }
    ++report.members;
    visitor->member(path, member);
  }
};

ArchiveReader::ArchiveReader(std::string path, ArchiveLimits limits)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->limits = limits;
}

ArchiveReader::ArchiveReader(ByteStream& input, std::string name, ArchiveLimits limits)
    : state_(std::make_unique<State>()) {
  state_->input = std::make_unique<StreamInput>();
  state_->input->stream = &input;
  state_->name = std::move(name);
  state_->limits = limits;
}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::open() {
  State& s = *state_;
  s.top = newReader();
  if (s.input) {
    // As a member's archive has always been read: whatever libarchive makes
    // of the stream is read, and a failure before the first member is a stop.
    s.budget.limit = s.limits.maxUnpacked >= 0 ? s.limits.maxUnpacked : kMinDefaultUnpacked;
    s.opened = true;
    // As for a source: a gzip stream is inflated by zlib (every byte before
    // a cut kept), and a compressed stream whose content begins with a zero
    // block is one member, not an empty tar archive.
    const std::string_view head = s.input->peekHead(kHeadBytes);
    if (GzipInput::starts(head)) {
      s.top.reset();
      s.gzip = std::make_unique<GzipFeed>(
          [&s](char* dst, std::size_t n) { return s.input->read(dst, n); });
      return true;
    }
    if (decompressesToZeroBlock(head)) s.top = newRawReader();
    if (archive_read_open2(s.top.get(), s.input.get(), nullptr, readStream, nullptr, nullptr) !=
        ARCHIVE_OK) {
      s.report.stopped.push_back({"", errorText(s.top.get())});
      return true;
    }
    const int r = nextHeader(s.top.get(), &s.firstEntry);
    if (r == ARCHIVE_EOF) s.opened = false;
    if (r < ARCHIVE_WARN) {
      s.firstEntry = nullptr;
      s.report.stopped.push_back({"", errorText(s.top.get())});
    }
    return s.opened;
  }
  std::error_code error;
  s.source = openRegularFile(s.path, error);
  if (error) return false;
  const FileStatus status = statusOf(s.source, error);
  const std::int64_t length = error ? 0 : status.length;
  s.budget.limit = s.limits.maxUnpacked >= 0
                       ? s.limits.maxUnpacked
                       : std::max(kMinDefaultUnpacked, length * kDefaultUnpackedRatio);
  std::array<char, 4> magic{};
  const std::int64_t got = readAt(s.source, 0, magic.data(), 4, error);
  if (GzipInput::starts(std::string_view(magic.data(), static_cast<std::size_t>(got)))) {
    s.top.reset();
    s.gzip = std::make_unique<GzipFeed>([&s](char* dst, std::size_t n) {
      std::error_code readError;
      const std::int64_t read =
          readAt(s.source, s.gzipRead, dst, static_cast<std::int64_t>(n), readError);
      s.gzipRead += read;
      return static_cast<std::size_t>(read);
    });
    s.opened = true;
    return true;
  }
  // libarchive reads the descriptor from where it stands, which a positioned
  // read may have moved (Windows): from a fresh one.
  s.source = openRegularFile(s.path, error);
  if (error) return false;
  if (archive_read_open_fd(s.top.get(), s.source.descriptor(), kSourceBlock) != ARCHIVE_OK) {
    // A compressed stream (or an archive) whose first block already breaks
    // off or is damaged.
    std::string head(kHeadBytes, '\0');
    head.resize(static_cast<std::size_t>(
        std::max<std::int64_t>(0, readAt(s.source, 0, head.data(), kHeadBytes, error))));
    if (looksLikeArchive(head)) {
      s.report.stopped.push_back({"", errorText(s.top.get())});
      s.opened = true;
      return true;
    }
    return false;
  }
  int r = nextHeader(s.top.get(), &s.firstEntry);
  if (r == ARCHIVE_EOF && archive_filter_count(s.top.get()) > 1 &&
      archive_format(s.top.get()) != ARCHIVE_FORMAT_EMPTY) {
    // A compressed stream whose content begins with a zero block, read as an
    // empty tar archive (see zeroBlock): one member after all.
    s.top = newRawReader();
    s.source = openRegularFile(s.path, error);
    if (error || archive_read_open_fd(s.top.get(), s.source.descriptor(), kSourceBlock) !=
                     ARCHIVE_OK) {
      return false;
    }
    r = nextHeader(s.top.get(), &s.firstEntry);
  }
  if (r < ARCHIVE_WARN) {
    // No format took the source: not an archive. One that took it and then
    // failed is a damaged archive, and reading it reports that.
    if (archive_format(s.top.get()) == 0) return false;
    s.firstEntry = nullptr;
    s.report.stopped.push_back({"", errorText(s.top.get())});
    s.opened = true;
    return true;
  }
  const int format = archive_format(s.top.get());
  if (r == ARCHIVE_EOF) return false;  // an empty archive holds nothing to read
  // The raw format without a filter is the source's own bytes again.
  if (format == ARCHIVE_FORMAT_EMPTY ||
      (format == ARCHIVE_FORMAT_RAW && archive_filter_count(s.top.get()) <= 1)) {
    return false;
  }
  s.opened = true;
  return true;
}

ArchiveReport ArchiveReader::read(MemberVisitor& visitor) {
  State& s = *state_;
  if (!s.opened) return s.report;
  s.visitor = &visitor;
  const std::string name = s.input ? s.name : fromPath(toPath(s.path).filename());
  if (s.gzip) {
    s.readGzipLevel(*s.gzip, "", name, 1);
  } else if (s.firstEntry || s.report.stopped.empty()) {
    s.readLevel(s.top.get(), std::exchange(s.firstEntry, nullptr), "", name, 1);
  }
  s.report.unpacked = s.budget.used;
  s.report.limitReached = s.budget.reached;
  s.opened = false;
  return s.report;
}

std::int64_t ArchiveReader::sourcePosition() const {
  if (state_->gzip) return state_->gzipRead;
  return state_->top ? archive_filter_bytes(state_->top.get(), -1) : 0;
}

const ArchiveReport& ArchiveReader::report() const { return state_->report; }

}  // namespace mabrel
