// Fuzz target for the names the window takes from outside: any bytes as a
// drop's text/uri-list, and as a file name.
//
// As a text/uri-list the input must give one path or URL per line that is
// not a comment, never crash; each local file's path, carried back to bytes,
// must be the line's percent-decoding. As a name, its bytes must come back
// exactly from the carried text, and a file URL made of it by its bytes must
// percent-decode to them.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ui/name_text.h"

namespace mabrel::fuzz {
namespace {

[[noreturn]] void fail(const char* what, const QByteArray& input) {
  std::fprintf(stderr, "names invariant broken: %s\n  input=[%s]\n", what,
               input.toPercentEncoding().constData());
  std::abort();
}

void checkUriList(const QByteArray& input) {
  const QStringList paths = uriListPaths(input);
  qsizetype lines = 0;
  for (QByteArray line : input.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (lines >= paths.size()) fail("a line gave no path", input);
#ifndef _WIN32
    if (line.startsWith("file:///")) {
      const std::string bytes = carriedPath(paths[lines]).native();
      if (bytes != QByteArray::fromPercentEncoding(line.mid(7)).toStdString())
        fail("a local file's path lost bytes", input);
    }
#endif
    ++lines;
  }
  if (lines != paths.size()) fail("more paths than lines", input);
}

void checkName(const QByteArray& input) {
#ifndef _WIN32
  if (input.contains('\0')) return;  // no name holds one
  const std::filesystem::path path("/" + input.toStdString());
  if (carriedPath(carriedText(path)) != path) fail("a name did not come back", input);
  const QUrl url = folderUrl(path);
  if (QByteArray::fromPercentEncoding(url.toEncoded()) != "file://" + QByteArray("/") + input)
    fail("a folder's URL lost bytes", input);
#else
  (void)input;
#endif
}

}  // namespace
}  // namespace mabrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  mabrel::fuzz::checkUriList(input);
  mabrel::fuzz::checkName(input);
  return 0;
}
