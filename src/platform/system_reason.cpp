/*
 * Turns an error code into one Japanese sentence, trying the most specific answer first: a full
 * disk, a file that changed while being read, the Windows table, then the portable conditions.
 * What none of them knows gets a general sentence with the number. The portable tests use the
 * code's default condition, so codes of the generic and the system category can meet in the same
 * comparisons.
 */
#include "platform/system_reason.h"

#include <cerrno>

#include "platform/file_access.h"
#include "platform/windows_reason.h"

namespace mabrel {
namespace {

std::error_condition portable(const std::error_code& code) {
  return code.default_error_condition();
}

}  // namespace

bool isDiskFull(const std::error_code& code) {
  const auto condition = portable(code);
  if (condition == std::errc::no_space_on_device) return true;
#ifdef _WIN32
  // ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL
  if (code.category() == std::system_category() && (code.value() == 39 || code.value() == 112)) {
    return true;
  }
#endif
#ifdef EDQUOT
  // std::errc has no name for an exceeded quota, so the condition is built from the errno number,
  // where the platform defines one.
  if (condition == std::error_condition(EDQUOT, std::generic_category())) return true;
#endif
  return false;
}

std::string systemReason(const std::error_code& code) {
  // kTexts has no entry for a full disk, so without this test a portable code for it would end in
  // the general sentence.
  if (isDiskFull(code)) return "ﾃﾞｨｽｸの空き容量が不足しています。";
  // Another file under the name of one being read: told as the source that
  // changed while it was read.
  if (code == fileChangedError()) return "読み込みの途中でファイルが短くなりました。";
  // Off Windows, errno values in the system category come this way too; windowsReason then gives
  // nothing and the portable table answers.
  if (code.category() == std::system_category()) {
    if (auto text = windowsReason(code.value())) return *text;
  }
  const auto condition = portable(code);
  using E = std::errc;
  struct Entry {
    E errc;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {E::no_such_file_or_directory, "ファイルまたはフォルダが見つかりません。"},
      {E::permission_denied, "アクセスが拒否されました。"},
      {E::operation_not_permitted, "この操作は許可されていません。"},
      {E::is_a_directory, "ファイルではなくフォルダです。"},
      {E::not_a_directory, "パスの途中にフォルダではないものがあります。"},
      {E::file_exists, "同じ名前のファイルまたはフォルダがすでにあります。"},
      {E::read_only_file_system, "読み取り専用のディスクです。"},
      {E::io_error, "ディスクの読み書き中にエラーが発生しました。"},
      {E::filename_too_long, "パスが長すぎます。"},
      {E::too_many_files_open, "開いているファイルが多すぎます。"},
      {E::too_many_files_open_in_system, "開いているファイルが多すぎます。"},
      {E::device_or_resource_busy, "ファイルが使用中です。"},
      {E::text_file_busy, "ファイルが使用中です。"},
      {E::too_many_symbolic_link_levels, "シンボリックリンクの階層が深すぎます。"},
      {E::file_too_large, "ファイルが大きすぎます。"},
      {E::invalid_argument, "無効な引数です。"},
      {E::no_such_device, "デバイスが見つかりません。"},
      {E::not_enough_memory, "メモリが不足しています。"},
  };
  for (const auto& entry : kTexts) {
    if (condition == entry.errc) return entry.text;
  }
  return "システムエラーが発生しました（エラー番号 " + std::to_string(code.value()) + "：" +
         code.message() + "）。";
}

}  // namespace mabrel
