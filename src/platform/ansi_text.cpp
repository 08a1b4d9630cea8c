#include "platform/ansi_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace mabrel {

#ifdef _WIN32
namespace {

std::optional<std::wstring> decode(UINT codePage, DWORD flags, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  const int length = static_cast<int>(bytes.size());
  const int size = ::MultiByteToWideChar(codePage, flags, bytes.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(codePage, flags, bytes.data(), length, wide.data(), size);
  return wide;
}

// `wide` in `codePage`, or nothing when a character has no exact form there
// (no best-fit substitutes: a destination must name the same folder again).
std::optional<std::string> encode(UINT codePage, std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int length = static_cast<int>(wide.size());
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* usedDefault = utf8 ? nullptr : &defaulted;
  const int size =
      ::WideCharToMultiByte(codePage, flags, wide.data(), length, nullptr, 0, nullptr, usedDefault);
  if (size <= 0 || defaulted) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(codePage, flags, wide.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

}  // namespace

std::string storedText(std::string_view utf8) {
  const auto wide = decode(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
  if (wide) {
    const auto ansi = encode(::GetACP(), *wide);
    // Only what reads back as the same characters.
    if (ansi && decode(::GetACP(), 0, *ansi) == wide) return *ansi;
  }
  return std::string(kUtf8ByteOrderMark) + std::string(utf8);
}

std::optional<std::string> textFromStored(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) return std::string(bytes.substr(3));
  // Bytes that are not text in the code page decode to its replacement
  // character, so such a destination names nothing and the switch still reads.
  const auto wide = decode(::GetACP(), 0, bytes);
  if (!wide) return std::nullopt;
  return encode(CP_UTF8, *wide);
}

std::string ansiCharsetName() { return "CP" + std::to_string(::GetACP()); }
#else
std::string storedText(std::string_view utf8) { return std::string(utf8); }

std::optional<std::string> textFromStored(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  return std::string(bytes);
}

std::string ansiCharsetName() { return ""; }
#endif

}  // namespace mabrel
