// The standard streams' buffer on a file, as when mabrel-extract's output is
// redirected: text written in pieces larger than the buffer comes out whole,
// characters cut by the buffer's end included; on Windows in the code page of
// the console, or the ANSI code page without one, unless UTF-8 is kept.
#include "cli/console_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

// What the buffer writes to a file when `text` goes through it.
std::string writtenThrough(const std::string& text, bool keepUtf8, const fs::path& file) {
#ifdef _WIN32
  const int descriptor =
      ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
#else
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
  EXPECT_GE(descriptor, 0);
  {
    StandardOutputBuffer buffer(descriptor, keepUtf8);
    std::ostream out(&buffer);
    // In pieces of 7 bytes, so that pieces and the buffer's end cut
    // characters wherever they fall.
    for (std::size_t at = 0; at < text.size(); at += 7) out << text.substr(at, 7);
    out.flush();
    EXPECT_FALSE(buffer.error());
  }
#ifdef _WIN32
  ::_close(descriptor);
#else
  ::close(descriptor);
#endif
  return fixtures::readFile(file);
}

TEST(StandardOutputBuffer, TextLargerThanTheBufferComesOutWhole) {
  fixtures::TempDir dir;
  std::string text;
  for (int line = 0; line < 9000; ++line) text += "写真_" + std::to_string(line) + ".jpg ﾃﾞｨｽｸ\n";
  ASSERT_GT(text.size(), std::size_t{1} << 17);

  EXPECT_EQ(writtenThrough(text, /*keepUtf8=*/true, dir / "utf8.txt"), text);
#ifdef _WIN32
  UINT codePage = ::GetConsoleOutputCP();
  if (codePage == 0) codePage = ::GetACP();
  if (codePage == CP_UTF8) GTEST_SKIP() << "this system's code page is UTF-8 already";
  const std::string converted = codePageText(text, codePage);
  EXPECT_NE(converted, text);
  EXPECT_EQ(writtenThrough(text, /*keepUtf8=*/false, dir / "code-page.txt"), converted);
#else
  EXPECT_EQ(writtenThrough(text, /*keepUtf8=*/false, dir / "bytes.txt"), text);
#endif
}

#ifdef _WIN32
// Code page 932, as a Japanese Windows keeps text: what it holds, and the
// nearest character or "?" for what it does not.
TEST(CodePageText, JapaneseInCodePage932) {
  EXPECT_EQ(codePageText("写真_001.jpg", 932), "\x8E\xCA\x90\x5E_001.jpg");
  EXPECT_EQ(codePageText("ﾃﾞｨｽｸ", 932), "\xC3\xDE\xA8\xBD\xB8");
  EXPECT_EQ(codePageText("\xF0\x9F\x98\x80", 932).find_first_not_of('?'), std::string::npos);
  EXPECT_EQ(codePageText("", 932), "");
}
#endif

}  // namespace
}  // namespace mabrel
