/*
 * Finds the sentence for a Windows error code in two stages: a fixed table for known codes, then
 * the system's message text wrapped in a general sentence with the number. When neither yields
 * text the result is empty, and systemReason goes on to its portable conditions.
 */
#include "platform/windows_reason.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace mabrel {

#ifdef _WIN32
namespace {

struct Entry {
  DWORD code;
  const char* text;
};

// The same sentences as for the portable conditions, so that a reason reads
// the same whichever layer noticed it.
constexpr Entry kTexts[] = {
    {ERROR_FILE_NOT_FOUND, "ファイルまたはフォルダが見つかりません。"},
    {ERROR_PATH_NOT_FOUND, "ファイルまたはフォルダが見つかりません。"},
    {ERROR_ACCESS_DENIED, "アクセスが拒否されました。"},
    {ERROR_SHARING_VIOLATION, "ファイルが使用中です。"},
    {ERROR_LOCK_VIOLATION, "ファイルが使用中です。"},
    {ERROR_HANDLE_DISK_FULL, "ﾃﾞｨｽｸの空き容量が不足しています。"},
    {ERROR_DISK_FULL, "ﾃﾞｨｽｸの空き容量が不足しています。"},
    {ERROR_WRITE_PROTECT, "読み取り専用のディスクです。"},
    {ERROR_FILE_EXISTS, "同じ名前のファイルまたはフォルダがすでにあります。"},
    {ERROR_ALREADY_EXISTS, "同じ名前のファイルまたはフォルダがすでにあります。"},
    {ERROR_FILENAME_EXCED_RANGE, "パスが長すぎます。"},
    {ERROR_BUFFER_OVERFLOW, "パスが長すぎます。"},
    {ERROR_INVALID_NAME,
     "ファイル名、フォルダー名、またはボリューム ラベルの構文が間違っています。"},
    {ERROR_BAD_PATHNAME, "指定されたパスは無効です。"},
    {ERROR_DIRECTORY, "フォルダー名が無効です。"},
    {ERROR_NOT_READY, "デバイスの準備ができていません。"},
    {ERROR_BAD_NETPATH, "ネットワーク パスが見つかりません。"},
    {ERROR_BAD_NET_NAME, "ネットワーク名が見つかりません。"},
    {ERROR_NETNAME_DELETED, "ネットワーク上の名前が使えなくなりました。"},
    {ERROR_TOO_MANY_OPEN_FILES, "開いているファイルが多すぎます。"},
    {ERROR_NOT_ENOUGH_MEMORY, "メモリが不足しています。"},
    {ERROR_OUTOFMEMORY, "メモリが不足しています。"},
    {ERROR_CRC, "ディスクの読み書き中にエラーが発生しました。"},
    {ERROR_READ_FAULT, "ディスクの読み書き中にエラーが発生しました。"},
    {ERROR_WRITE_FAULT, "ディスクの読み書き中にエラーが発生しました。"},
    {ERROR_INVALID_PARAMETER, "無効な引数です。"},
};

// The system's own description, asked for in Japanese, as UTF-8 without
// the line end it comes with.
std::optional<std::string> systemDescription(DWORD code) {
  // The system allocates the message buffer and stores its address here, which is why &text is
  // cast below; LocalFree has to release it.
  wchar_t* text = nullptr;
  // No arguments are passed, so placeholders such as %1 must be left in the text instead of being
  // filled in.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT),
                                  reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) {
    // Without a Japanese text for this code, language 0 lets the system search its own order of
    // languages, so the description may come in another one.
    length =
        ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  if (length == 0 || text == nullptr) return std::nullopt;
  // The description ends up inside parentheses in windowsReason, where a line end would break the
  // sentence. A text of nothing else shrinks to length 0 and comes out as no description.
  while (length > 0 &&
         (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
    --length;
  }
  // This first call only measures the UTF-8 size. Passing the length keeps the trimmed characters
  // and the terminator out of the count.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr,
                          nullptr);
  }
  ::LocalFree(text);
  if (utf8.empty()) return std::nullopt;
  return utf8;
}

}  // namespace

std::optional<std::string> windowsReason(int code) {
  for (const auto& entry : kTexts) {
    if (entry.code == static_cast<DWORD>(code)) return entry.text;
  }
  const auto description = systemDescription(static_cast<DWORD>(code));
  if (!description) return std::nullopt;
  return "システムエラーが発生しました（エラー番号 " + std::to_string(code) + "：" + *description +
         "）。";
}
#else
// System codes are errno values here, which the Windows table would misread.
std::optional<std::string> windowsReason(int) { return std::nullopt; }
#endif

}  // namespace mabrel
