/*
 * Judges names by their text alone, without looking at the disk. The Windows rules are compiled on
 * every platform, while nameProblem and folderName choose at compile time whether to apply them,
 * so elsewhere a name passes unchanged. windowsNameProblem cuts a name down to its base before
 * isDeviceName compares it.
 */
#include "platform/file_names.h"

#include <array>

#include "platform/path_text.h"

namespace mabrel {
namespace {

// ASCII only and independent of the locale, so the bytes of a multibyte UTF-8 character pass
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The device names, COM and LPT with each digit 1 to 9 and the superscript
// digits ¹ ² ³, which Windows takes as digits there.
bool isDeviceName(std::string_view base) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const auto device : kPlain) {
    if (sameLetters(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!sameLetters(prefix, "com") && !sameLetters(prefix, "lpt")) return false;
  // A superscript digit is two bytes in UTF-8, hence the separate comparison below; "com10" leaves
  // "10", which matches neither form.
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::optional<std::string> windowsNameProblem(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.back() == '.' || name.back() == ' ') {
    return "「" + std::string(name) + "」のように末尾が点や空白の名前は Windows では作れません。";
  }
  // What comes before the first dot, without the spaces Windows drops there.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // For example, "Aux .tar.gz" is cut to "Aux " and then "Aux", which matches; "auxiliary.txt"
  // keeps "auxiliary" and passes.
  if (isDeviceName(base)) {
    return "「" + std::string(name) + "」は Windows が装置に使う名前のため作れません。";
  }
  return std::nullopt;
}

// A name made only of dots and spaces, such as "..", comes back empty.
std::string windowsFolderName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return std::string(name);
}

std::string folderName(std::string_view name) {
#ifdef _WIN32
  return windowsFolderName(name);
#else
  return std::string(name);
#endif
}

bool pathTooLong(const std::string& path) {
#ifdef _WIN32
  try {
    const std::filesystem::path native = toPath(path);
    // Lengths are in UTF-16 units, so a character outside the basic plane counts as two.
    if (native.native().size() > 32767) return true;
    for (const auto& part : native) {
      if (part.native().size() > 255) return true;
    }
  } catch (const std::exception&) {
    return false;  // not UTF-8: the system gives its own reason
  }
#else
  (void)path;
#endif
  return false;
}

std::optional<std::string> nameProblem(std::string_view name) {
#ifdef _WIN32
  return windowsNameProblem(name);
#else
  (void)name;
  return std::nullopt;
#endif
}

}  // namespace mabrel
