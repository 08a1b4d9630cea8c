// CheckNotes: what looking inside archives and verifying the pictures have to
// add to a source's summary, collected during the run and told after it, one
// note a line. The command line prints them after its summary, the window in
// its final message before the destination.
//
//  " 2個は書庫の中で不完全なため作成しませんでした: a.zip/b.jpg:300, c.jpg:0"
//  " 1個は正しく復号できないため作成しませんでした: 4096"
//  " 1個は復号できない種類のため検査せずに作成しました: x.zip/y.jpg:0 (12-bit samples)"
//  " 暗号化されているため読めませんでした: secret.zip/a.jpg"
//  " 書庫の中の b.jpg を読めませんでした: ZIP decompression failed (-3)"
//  " 書庫の読み込みは b.jpg で止まりました: Damaged Zip archive"
//  " 展開したデータが上限の 1.0 GiB に達したため、書庫の中を見るのを打ち切りました"
//
// Places are "member:offset" inside a member and the plain offset in the
// source's own bytes; at most kNamed of each kind are named. Member names and
// libarchive's reasons go into the lines as they are, whatever bytes they
// hold: a front end that must not show some of them (a console) escapes the
// lines it prints. Every other character of a line is printable ASCII or
// Japanese text, and each name stands between ASCII characters, so escaping a
// whole line gives what escaping each name would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mabrel {

struct ArchiveReport;

class CheckNotes {
 public:
  static constexpr std::size_t kNamed = 100;

  void clear() { *this = CheckNotes(); }

  void memberIncomplete(std::string_view member, std::int64_t offset);
  void broken(std::string_view member, std::int64_t offset);
  void unchecked(std::string_view member, std::int64_t offset, const std::string& kind);
  // What reading the archives left unread; adds nothing where the build
  // reads no archives (without MABREL_HAVE_ARCHIVES).
  void archives(const ArchiveReport& report);

  // The notes, in the order above; none when there is nothing to tell.
  std::vector<std::string> lines() const;
  bool empty() const;

 private:
  struct Named {
    std::int64_t count = 0;
    std::vector<std::string> names;
    void add(std::string name);
  };

  Named incomplete_;
  Named broken_;
  Named unchecked_;
  std::vector<std::string> archiveLines_;
};

}  // namespace mabrel
