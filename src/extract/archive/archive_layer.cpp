#include "extract/archive/archive_layer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "extract/archive/archive_reader.h"

namespace mabrel {
namespace {

// Thrown from the visitor once the walk's unpack limit is reached: ends
// ArchiveReader::read before it reads (and decompresses) another header.
struct LimitReached {};

// A member as the walk reads it: every byte counted against the limit, and
// the reading's place in the source told as it goes.
class CountedMember final : public ByteStream {
 public:
  CountedMember(ByteStream& member, const ArchiveReader& reader, LayerContext& context)
      : member_(member), reader_(reader), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    if (stopped_) return 0;
    const std::size_t got = member_.read(dst, n);
    context_.progress(reader_.sourcePosition());
    if (got > 0 && !context_.unpacked(static_cast<std::int64_t>(got))) stopped_ = true;
    return got;
  }

 private:
  ByteStream& member_;
  const ArchiveReader& reader_;
  LayerContext& context_;
  bool stopped_ = false;
};

// Hands the members to the walk and ArchiveReader's findings to the
// context, each once, as soon as they are known.
class Members final : public MemberVisitor {
 public:
  Members(const ArchiveReader& reader, LayerContext& context, InnerVisitor& visitor)
      : reader_(reader), context_(context), visitor_(visitor) {}

  void member(const std::string& path, ByteStream& bytes) override {
    tell();
    CountedMember counted(bytes, reader_, context_);
    visitor_.inner(path, counted, -1);
    if (!context_.unpacked(0)) throw LimitReached{};
  }

  // Notes what the report holds that has not been told yet.
  void tell() {
    const ArchiveReport& report = reader_.report();
    for (; encrypted_ < report.encrypted.size(); ++encrypted_) {
      context_.note({Note::Kind::Encrypted, report.encrypted[encrypted_]});
    }
    for (; unreadable_ < report.unreadable.size(); ++unreadable_) {
      const auto& problem = report.unreadable[unreadable_];
      context_.note({Note::Kind::Unreadable, problem.member, -1, 1, problem.reason});
    }
    for (; stopped_ < report.stopped.size(); ++stopped_) {
      const auto& problem = report.stopped[stopped_];
      context_.note({Note::Kind::Stopped, problem.member, -1, 1, problem.reason});
    }
  }

 private:
  const ArchiveReader& reader_;
  LayerContext& context_;
  InnerVisitor& visitor_;
  std::size_t encrypted_ = 0;
  std::size_t unreadable_ = 0;
  std::size_t stopped_ = 0;
};

// True when libarchive reads `head` as nothing but its own bytes (no filter
// takes it, and no format but the raw one): a signature that was chance,
// as a member starting with "BZh" or 5D 00 00 may have.
bool readsAsItself(std::string_view head) {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  // The formats ArchiveReader reads, without mtree (a list of files on the disk).
  for (auto support : {archive_read_support_format_7zip, archive_read_support_format_ar,
                       archive_read_support_format_cab, archive_read_support_format_cpio,
                       archive_read_support_format_empty, archive_read_support_format_iso9660,
                       archive_read_support_format_lha, archive_read_support_format_rar,
                       archive_read_support_format_rar5, archive_read_support_format_tar,
                       archive_read_support_format_warc, archive_read_support_format_xar,
                       archive_read_support_format_zip, archive_read_support_format_raw}) {
    support(a);
  }
  bool itself = false;
  if (archive_read_open_memory(a, head.data(), head.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    archive_read_next_header(a, &entry);
    itself = archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_count(a) <= 1;
  }
  archive_read_free(a);
  return itself;
}

}  // namespace

int ArchiveLayer::bid(std::string_view head) const {
  return looksLikeArchive(head) && !readsAsItself(head) ? 100 : 1;
}

void ArchiveLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  // One level: the walk opens the archives inside. The limit is the walk's.
  ArchiveLimits limits;
  limits.maxUnpacked = std::numeric_limits<std::int64_t>::max();
  limits.maxLevels = 1;
  std::optional<ArchiveReader> reader;
  if (input.hasFile()) {
    const std::optional<std::string> file = input.file();
    if (!file) return;
    reader.emplace(*file, limits);
  } else {
    reader.emplace(input.stream(), input.name(), limits);
  }
  Members members(*reader, context, visitor);
  if (reader->open()) {
    try {
      reader->read(members);
    } catch (const LimitReached&) {
      // The walk has noted the limit; what the reading found stays.
    }
  }
  members.tell();
}

}  // namespace mabrel
