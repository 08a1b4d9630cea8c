// File names that are not UTF-8, carried through Qt's text without a loss.
//
// On Linux a name is bytes, and Qt decodes them as UTF-8, replacing what is
// not: a Shift_JIS or Latin-1 name taken from the command line, a drop or a
// hand-over would name another file. The names the windows take from outside
// travel as carried text instead: valid UTF-8 decoded, and every other byte
// as the lone surrogate U+DC80 + byte, which no decoded text holds, so the
// bytes come back exactly; the hand-over's QStringList keeps them on its
// wire as it is. On Windows names are UTF-16 and carried as they are.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <filesystem>

class QMimeData;

namespace mabrel {

QString carriedText(const std::filesystem::path& path);
std::filesystem::path carriedPath(const QString& text);

// The arguments after the program's name, carried: from the bytes of argv
// (after QApplication took its own options out of it); on Windows from Qt's
// arguments, which it reads from the wide command line.
QStringList carriedArguments(int argc, char** argv);

// The paths a drop names, carried and with the system's own separator: the
// local files of its text/uri-list, percent-decoded to their bytes (on
// Windows as Qt reads them); anything that is not a local file by its URL.
QStringList droppedPaths(const QMimeData& data);

// The same of the bytes of a text/uri-list (the drop's data as the window
// system hands it; QMimeData::setData itself passes the list through QUrl).
QStringList uriListPaths(const QByteArray& list);

// The URL that hands `folder` to the file manager: on Linux its bytes
// percent-encoded, so that a name Qt cannot decode still opens.
QUrl folderUrl(const std::filesystem::path& folder);

}  // namespace mabrel
