#include "extract/archive/archive_rule.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "extract/source_file.h"

namespace mabrel {
namespace {

// Passes the own scan's pictures on and remembers them; scales its progress
// into the first half of the range when members follow.
class OwnBytesHost final : public ScanHost {
 public:
  OwnBytesHost(ScanHost& host, bool halve) : host_(host), halve_(halve) {}
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    found[length].push_back(start);
    host_.imageFound(number, start, length);
  }
  void progress(std::int64_t value) override { host_.progress(halve_ ? value / 2 : value); }
  void pumpEvents() override { host_.pumpEvents(); }
  void incompleteFound(std::int64_t start) override { host_.incompleteFound(start); }

  // The own pictures' offsets by their lengths.
  std::map<std::int64_t, std::vector<std::int64_t>> found;

 private:
  ScanHost& host_;
  bool halve_;
};

// True when the source holds `bytes` at `offset`; `block` is scratch space.
bool sourceHolds(SourceFile& source, std::int64_t offset, const PictureBytes& bytes,
                 std::vector<char>& block) {
  block.resize(64 * 1024);
  std::int64_t at = 0;
  for (std::string_view piece : {bytes.first, bytes.second}) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), block.size());
      if (source.readAt(offset + at, block.data(), static_cast<std::int64_t>(n)) !=
              static_cast<std::int64_t>(n) ||
          std::memcmp(block.data(), piece.data(), n) != 0) {
        return false;
      }
      piece.remove_prefix(n);
      at += static_cast<std::int64_t>(n);
    }
  }
  return true;
}

// Scans every member and numbers its pictures on.
class MemberScan final : public MemberVisitor, public ScanHost {
 public:
  MemberScan(const std::string& path, std::int64_t length, ScanHost& host, ArchiveReader& reader,
             const OwnBytesHost& own, std::int64_t ownPictures, const AnyJpegScanner& scanner,
             std::size_t history, const ArchiveRule::IncompleteFound& incomplete,
             ArchiveRuleReport& report)
      : source_(path),
        length_(length),
        host_(host),
        reader_(reader),
        own_(own),
        number_(ownPictures),
        scanner_(scanner),
        history_(history),
        incomplete_(incomplete),
        report_(report) {}

  void member(const std::string& path, ByteStream& bytes) override {
    member_ = &path;
    scanner_.scanStream(
        bytes, *this, [&](const StreamPicture& picture) { found(path, picture); }, history_,
        &memory_);
  }

  void incompleteFound(std::int64_t start) override {
    ++report_.memberIncomplete;
    if (incomplete_) incomplete_(*member_, start);
  }

  void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
  void progress(std::int64_t) override {
    const std::int64_t half = length_ / 2;
    host_.progress(std::min(length_, half + reader_.sourcePosition() / 2));
  }
  void pumpEvents() override { host_.pumpEvents(); }

 private:
  void found(const std::string& path, const StreamPicture& picture) {
    if (const auto same = own_.found.find(picture.bytes.size()); same != own_.found.end()) {
      for (const std::int64_t offset : same->second) {
        const bool held = sourceHolds(source_, offset, picture.bytes, block_);
        source_.close();
        if (held) {
          ++report_.duplicates;
          return;
        }
      }
    }
    ++report_.memberPictures;
    StreamPicture numbered = picture;
    numbered.number = ++number_;
    numbered.member = path;
    host_.streamImageFound(numbered);
    progress(0);
    host_.pumpEvents();
  }

  SourceFile source_;
  const std::string* member_ = nullptr;  // the one being scanned
  AnyJpegScanner::Memory memory_;
  std::vector<char> block_;
  const std::int64_t length_;
  ScanHost& host_;
  ArchiveReader& reader_;
  const OwnBytesHost& own_;
  std::int64_t number_;
  const AnyJpegScanner& scanner_;
  const std::size_t history_;
  const ArchiveRule::IncompleteFound& incomplete_;
  ArchiveRuleReport& report_;
};

}  // namespace

ArchiveRuleReport ArchiveRule::scan(const std::string& path, std::int64_t length, ScanHost& host,
                                    const IncompleteFound& incompleteFound) const {
  ArchiveRuleReport report;
  ArchiveReader reader(path, limits_);
  report.archive = reader.open();
  OwnBytesHost own(host, report.archive);
  report.own = scanner_.scan(path, length, own);
  if (!report.archive) return report;
  MemberScan members(path, length, host, reader, own, report.own.pictures, scanner_, history_,
                     incompleteFound, report);
  report.archives = reader.read(members);
  host.progress(length);
  host.pumpEvents();
  return report;
}

}  // namespace mabrel
