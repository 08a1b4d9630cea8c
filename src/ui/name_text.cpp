/*
 * Carries file names through QString so that the same name comes back out, even when its bytes are
 * not valid UTF-8. Outside Windows, carriedBytes() turns each byte that fits no well-formed
 * character into a lone low surrogate, and bytesOf() turns it back. Command-line arguments and
 * dropped URI lists go through the same encoding, so carriedPath() recovers their exact names. On
 * Windows names are already wide strings and convert directly.
 */
#include "ui/name_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QMimeData>

#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
constexpr char16_t kEscapeBase = 0xDC00;  // + byte, for bytes 0x80 to 0xFF

// The bytes of one well-formed UTF-8 character at the start of `bytes`, or 0.
std::size_t characterLength(std::string_view bytes) {
  // Callers must pass at least one byte, as the lead is read unchecked.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte only. Narrowing them for certain leads rejects overlong forms and
  // code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that at(1) never reads past a cut-off character.
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

QString carriedBytes(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = characterLength(bytes.substr(at));
    if (length == 0) {
      // Consumes one byte only, so decoding resumes at the very next one: 0xFF becomes U+DCFF.
      text += QChar(char16_t(kEscapeBase + static_cast<unsigned char>(bytes[at])));
      ++at;
    } else {
      text += QString::fromUtf8(bytes.data() + at, static_cast<qsizetype>(length));
      at += length;
    }
  }
  return text;
}

std::string bytesOf(const QString& text) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    const bool paired = QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                        QChar::isLowSurrogate(text[i + 1].unicode());
    if (!paired && unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      bytes += static_cast<char>(unit - kEscapeBase);
      continue;
    }
    const qsizetype length = paired ? 2 : 1;
    bytes += text.mid(i, length).toStdString();
    // Steps over the low half of a pair, which could otherwise pass for a carried byte: U+1F480 is
    // D83D DC80, and DC80 alone becomes byte 0x80.
    i += length - 1;
  }
  return bytes;
}
#endif

}  // namespace

QString carriedText(const fs::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.native());
#else
  return carriedBytes(path.native());
#endif
}

fs::path carriedPath(const QString& text) {
#ifdef _WIN32
  return fs::path(text.toStdWString());
#else
  return fs::path(bytesOf(text));
#endif
}

QStringList carriedArguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  // Needs the application object to exist already; mid(1) drops the program name.
  return QCoreApplication::arguments().mid(1);
#else
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << carriedBytes(argv[i]);
  return arguments;
#endif
}

QStringList droppedPaths(const QMimeData& data) {
#ifdef _WIN32
  QStringList paths;
  for (const QUrl& url : data.urls()) {
    paths += url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : url.toDisplayString();
  }
  return paths;
#else
  return uriListPaths(data.data(QStringLiteral("text/uri-list")));
#endif
}

QStringList uriListPaths(const QByteArray& list) {
  QStringList paths;
  // One URI a line, lines ending in CR LF; "#" starts a comment.
  for (QByteArray line : list.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith('#')) continue;
    QByteArray rest;
    if (line.startsWith("file:///")) {
      rest = line.mid(7);
    } else if (line.startsWith("file://localhost/")) {
      rest = line.mid(16);
    } else if (line.startsWith("file:/") && !line.startsWith("file://")) {
      rest = line.mid(5);
    }
    if (rest.isEmpty()) {
      // Not a local file: named as the user would read it.
      paths += QUrl::fromEncoded(line).toDisplayString();
      continue;
    }
#ifdef _WIN32
    paths += QDir::toNativeSeparators(
        QUrl::fromEncoded("file://" + rest).toLocalFile());
#else
    // Percent-decoded to bytes before becoming text, so %FF arrives as U+DCFF and still names its
    // file.
    paths += carriedBytes(QByteArray::fromPercentEncoding(rest).toStdString());
#endif
  }
  return paths;
}

QUrl folderUrl(const fs::path& folder) {
#ifdef _WIN32
  return QUrl::fromLocalFile(QString::fromStdWString(folder.native()));
#else
  const QByteArray bytes = QByteArray::fromStdString(folder.native());
  // Encodes the raw bytes, keeping slashes as separators; a literal "%" becomes "%25", so a folder
  // named "a%20b" is not read as "a b".
  return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
#endif
}

}  // namespace mabrel
