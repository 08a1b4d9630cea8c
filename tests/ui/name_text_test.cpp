// Names carried through Qt's text by their bytes: what any byte string comes
// back as, how valid UTF-8 reads, the names of a drop's raw URI list and the
// URL that hands a folder to the file manager.
#include <QMimeData>
#include <QtTest>

#include <filesystem>
#include <string>

#include "ui/name_text.h"

namespace fs = std::filesystem;
using mabrel::carriedPath;
using mabrel::carriedText;

class NameTextTest : public QObject {
  Q_OBJECT

 private slots:
  void bytesComeBackExactly_data();
  void bytesComeBackExactly();
  void droppedUriListsKeepTheirBytes();
  void foldersAreHandedOverByTheirBytes();
};

void NameTextTest::bytesComeBackExactly_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("utf8");
  QTest::newRow("plain") << QByteArray("/tmp/photos.bin") << true;
  QTest::newRow("Japanese") << QByteArray("/tmp/写真 ﾃﾞｨｽｸ/😀.lzh") << true;
#ifndef _WIN32
  QTest::newRow("Latin-1") << QByteArray("/tmp/\xE9t\xE9.bin") << false;
  QTest::newRow("Shift_JIS") << QByteArray("/tmp/\x8E\xCA\x90\x5E.bin") << false;
  QTest::newRow("an encoded surrogate") << QByteArray("/tmp/\xED\xB3\xA9.bin") << false;
  QTest::newRow("a cut character") << QByteArray("/tmp/\xE5\x86") << false;
  QTest::newRow("overlong slash") << QByteArray("/tmp/\xC0\xAF") << false;
#endif
}

// Every byte string comes back as it was; valid UTF-8 reads as Qt reads it.
void NameTextTest::bytesComeBackExactly() {
  QFETCH(QByteArray, bytes);
  QFETCH(bool, utf8);
#ifdef _WIN32
  const fs::path path(QString::fromUtf8(bytes).toStdWString());
#else
  const fs::path path(bytes.toStdString());
#endif
  const QString carried = carriedText(path);
  QCOMPARE(carriedPath(carried), path);
  QCOMPARE(carried == QString::fromUtf8(bytes), utf8);
  if (!utf8) QVERIFY(!carried.contains(QChar::ReplacementCharacter));
}

void NameTextTest::droppedUriListsKeepTheirBytes() {
#ifdef _WIN32
  QSKIP("Windows names are UTF-16: Qt's own URLs keep them");
#else
  const QStringList paths = mabrel::uriListPaths(
      "# a comment, as the format allows\r\n"
      "file:///tmp/%E9t%E9.bin\r\n"
      "file://localhost/tmp/%8E%CA%90%5E%20x.bin\r\n"
      "file:///tmp/%E5%86%99%E7%9C%9F.bin\r\n"
      "file:/tmp/one%20slash\n"
      "https://example.com/a.zip\r\n");
  QCOMPARE(paths.size(), 5);
  QCOMPARE(carriedPath(paths[0]), fs::path("/tmp/\xE9t\xE9.bin"));
  QCOMPARE(carriedPath(paths[1]), fs::path("/tmp/\x8E\xCA\x90\x5E x.bin"));
  QCOMPARE(paths[2], QString("/tmp/写真.bin"));
  QCOMPARE(paths[3], QString("/tmp/one slash"));
  QCOMPARE(paths[4], QString("https://example.com/a.zip"));
  // A drop made by Qt itself (QMimeData::setUrls) reads the same way.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/tmp/写真 1.bin"), QUrl("https://example.com/b.zip")});
  QCOMPARE(mabrel::droppedPaths(data),
           (QStringList{"/tmp/写真 1.bin", "https://example.com/b.zip"}));
#endif
}

void NameTextTest::foldersAreHandedOverByTheirBytes() {
#ifdef _WIN32
  QCOMPARE(mabrel::folderUrl(fs::path(L"C:\\写真\\")), QUrl::fromLocalFile("C:/写真/"));
#else
  const QUrl latin = mabrel::folderUrl(fs::path("/tmp/\xE9t\xE9 1/"));
  QCOMPARE(latin.toEncoded(), QByteArray("file:///tmp/%E9t%E9%201/"));
  QCOMPARE(QByteArray::fromPercentEncoding(latin.path(QUrl::FullyEncoded).toLatin1()),
           QByteArray("/tmp/\xE9t\xE9 1/"));
  // A name Qt decodes is the URL Qt itself makes for it.
  QCOMPARE(mabrel::folderUrl(fs::path("/tmp/写真/")), QUrl::fromLocalFile("/tmp/写真/"));
#endif
}

QTEST_MAIN(NameTextTest)
#include "name_text_test.moc"
