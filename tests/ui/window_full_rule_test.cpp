// Tests of the full rule behind the window's menu item
// "すべての種類の JPEG を探す", in a build with libarchive and TurboJPEG:
// a run with the item on looks inside the archives in the source and decodes
// every picture before writing it, and its final message tells what it left
// out, in the lines mabrel-extract --archives --verify prints after its
// summary; with the item off the same source gives what the three patterns
// give.
//
// The sources are made here: archives with libarchive's writer, real pictures
// encoded with TurboJPEG, and the cut and spliced pictures found in the wild.
// Each test works in a fresh temporary folder made current, as the program
// would be started there; message boxes are answered by a recording fake.
#include <QtTest>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "cli/extract_command.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/main_window.h"
#include "testing/qt_text.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/window_folders.h"
#include "verify_fixtures.h"

namespace fs = std::filesystem;
using mabrel::fixtures::Kind;
using mabrel::fixtures::makeArchive;
using mabrel::fixtures::pictures;
using mabrel::fixtures::writeFile;

using mabrel::testing::text;

namespace {

std::string destinationLine(const fs::path& folder) {
  return "作成先は、" + mabrel::testing::folderText(folder) + " です。";
}

// The .jpg files in folder, by name, with their bytes.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Real pictures of a few sizes. Deflate shrinks them a little, as it does
// pictures in the wild, so no byte scan sees them in a deflated zip.
const std::vector<std::string>& real() {
  static const std::vector<std::string> shots = [] {
    std::vector<std::string> p;
    for (unsigned i = 0; i < 4; ++i) {
      p.push_back(mabrel::fixtures::encodePicture({200 + 8 * int(i), 150, i + 1}));
    }
    return p;
  }();
  return shots;
}

// A source, and what a run of it writes and says with the item on and off:
// the pictures by file name, and the lines of the final message before the
// destination (the incomplete note and the check notes).
struct SourceCase {
  std::string name;
  std::string bytes;
  std::map<std::string, std::string> onPictures;
  std::vector<std::string> onNotes;
  std::map<std::string, std::string> offPictures;
};

enum class Source {
  DeflatedZip,        // members deflated, one nested in a tar.xz
  SplicedAndCut,      // a spliced and a cut picture among whole ones, no archive
  ZipWithBadMembers,  // a spliced member and one cut short
  StoredAndNested,    // stored members seen in the raw bytes, a deflated zip inside
};

SourceCase sourceCase(Source which) {
  const std::vector<std::string>& p = real();
  SourceCase c;
  switch (which) {
    case Source::DeflatedZip: {
      const std::string inner = makeArchive(Kind::TarXz, {{"c.jpg", p[2]}});
      c.name = "album.zip";
      c.bytes = makeArchive(Kind::ZipDeflated,
                            {{"a.jpg", p[0]}, {"sub/b.jpg", p[1]}, {"more.tar.xz", inner}});
      c.onPictures = {{"album_001.jpg", p[0]}, {"album_002.jpg", p[1]}, {"album_003.jpg", p[2]}};
      break;
    }
    case Source::SplicedAndCut: {
      // The segment walk takes the spliced and the cut picture whole; only
      // decoding shows them broken. The patterns take all four as well.
      const std::string spliced = mabrel::fixtures::splicedPicture(p[0], 1500, p[3], 2500);
      const std::string cut = mabrel::fixtures::cutPicture(p[1], 2000);
      c.name = "mixed.bin";
      c.bytes = "xx" + spliced + "yy" + p[0] + cut + p[2];
      c.onPictures = {{"mixed_001.jpg", p[0]}, {"mixed_002.jpg", p[2]}};
      c.onNotes = {" 2個は正しく復号できないため作成しませんでした: " +
                   std::to_string(c.bytes.find(spliced)) + ", " +
                   std::to_string(c.bytes.find(cut))};
      c.offPictures = {{"mixed_001.jpg", spliced},
                       {"mixed_002.jpg", p[0]},
                       {"mixed_003.jpg", cut},
                       {"mixed_004.jpg", p[2]}};
      break;
    }
    case Source::ZipWithBadMembers: {
      const std::string spliced = mabrel::fixtures::splicedPicture(p[1], 1500, p[2], 2500);
      c.name = "bad.zip";
      c.bytes = makeArchive(Kind::ZipDeflated, {{"a.jpg", p[0]},
                                                {"spliced.jpg", spliced},
                                                {"cut.jpg", "ab" + p[3].substr(0, 3000)},
                                                {"b.jpg", p[2]}});
      c.onPictures = {{"bad_001.jpg", p[0]}, {"bad_002.jpg", p[2]}};
      c.onNotes = {" 1個は書庫の中で不完全なため作成しませんでした: cut.jpg:2",
                   " 1個は正しく復号できないため作成しませんでした: spliced.jpg:0"};
      break;
    }
    case Source::StoredAndNested: {
      // a.jpg and b.jpg are found in the raw bytes and again as members:
      // written once each, with the numbers of the raw scan. The deflated
      // zip inside holds the third, numbered on after them.
      const std::string inner = makeArchive(Kind::ZipDeflated, {{"c.jpg", p[2]}});
      c.name = "stored.zip";
      c.bytes =
          makeArchive(Kind::ZipStored, {{"a.jpg", p[0]}, {"inner.zip", inner}, {"b.jpg", p[1]}});
      c.onPictures = {{"stored_001.jpg", p[0]}, {"stored_002.jpg", p[1]}, {"stored_003.jpg", p[2]}};
      c.offPictures = {{"stored_001.jpg", p[0]}, {"stored_002.jpg", p[1]}};
      break;
    }
  }
  return c;
}

struct Window : mabrel::testing::MainWindow {
  explicit Window(const fs::path& lockFile) : MainWindow(text(lockFile)) {}
};

}  // namespace

Q_DECLARE_METATYPE(Source)

class WindowFullRuleTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void aRunWritesWhatTheItemsRuleFinds_data();
  void aRunWritesWhatTheItemsRuleFinds();
  void whatCouldNotBeReadInsideIsToldBeforeTheDestination();
  void incompletePicturesOfTheSourceComeBeforeTheCheckNotes();
  void namesInsideCanNeitherForgeALineNorTurnOneAround();

 private:
  // Runs the source with the item on or off, as a file dropped on the window.
  void runInWindow(const fs::path& source, bool itemOn);
  // mabrel-extract --archives --verify of `source` into `into`: its standard
  // output's lines.
  std::vector<std::string> runCommand(const fs::path& source, const fs::path& into);

  std::optional<mabrel::testing::WindowFolders> folders_;
  fs::path work_;
  fs::path in_;
  fs::path lock_;
  std::optional<Window> window_;
};

void WindowFullRuleTest::init() {
  folders_.emplace();
  work_ = folders_->work;
  in_ = folders_->in;
  lock_ = folders_->lock;
}

void WindowFullRuleTest::cleanup() {
  window_.reset();
  folders_.reset();
}

void WindowFullRuleTest::runInWindow(const fs::path& source, bool itemOn) {
  window_.emplace(lock_);
  QVERIFY(window_->start());
  if (itemOn) window_->clickMenuItem(window_->anyJpeg());
  QCOMPARE(window_->form->anyJpeg(), itemOn);
  QVERIFY(window_->drop({text(source)}));
  QVERIFY(window_->waitForDrops());
}

std::vector<std::string> WindowFullRuleTest::runCommand(const fs::path& source,
                                                        const fs::path& into) {
  fs::create_directory(into);
  std::ostringstream out;
  std::ostringstream err;
  const int status = mabrel::runExtractCommand(
      {"--archives", "--verify", "-d", mabrel::fromPath(into), mabrel::fromPath(source)}, out, err,
      /*errIsTerminal=*/false);
  if (status != mabrel::kExitSuccess || !err.str().empty()) {
    qWarning("mabrel-extract: status %d, %s", status, err.str().c_str());
    return {};
  }
  return linesOf(out.str());
}

void WindowFullRuleTest::aRunWritesWhatTheItemsRuleFinds_data() {
  QTest::addColumn<Source>("source");
  QTest::addColumn<bool>("itemOn");
  const std::pair<Source, const char*> sources[] = {
      {Source::DeflatedZip, "deflated zip"},
      {Source::SplicedAndCut, "spliced and cut pictures"},
      {Source::ZipWithBadMembers, "zip with a spliced and a cut member"},
      {Source::StoredAndNested, "stored zip with a deflated zip inside"},
  };
  for (const auto& [source, name] : sources) {
    QTest::addRow("%s, item on", name) << source << true;
    QTest::addRow("%s, item off", name) << source << false;
  }
}

void WindowFullRuleTest::aRunWritesWhatTheItemsRuleFinds() {
  QFETCH(Source, source);
  QFETCH(bool, itemOn);
  const SourceCase c = sourceCase(source);
  const fs::path path = in_ / c.name;
  writeFile(path, c.bytes);

  runInWindow(path, itemOn);
  if (QTest::currentTestFailed()) return;

  const std::map<std::string, std::string>& expected = itemOn ? c.onPictures : c.offPictures;
  QVERIFY(pictures(in_) == expected);
  QCOMPARE(window_->status(), text(" " + std::to_string(expected.size()) + "個の作成を終了"));
  std::vector<std::string> said = itemOn ? c.onNotes : std::vector<std::string>{};
  said.push_back(destinationLine(in_));
  QCOMPARE(window_->boxes.shown.size(), 1);
  QCOMPARE(linesOf(window_->boxes.shown[0].toStdString()), said);
  if (!itemOn) return;

  // The command line's run of the same rule writes the same files under the
  // same numbers, and prints the same notes between its summary and its
  // destination.
  const fs::path cliOut = work_ / "cli";
  const std::vector<std::string> printed = runCommand(path, cliOut);
  QVERIFY(printed.size() >= 2);
  QCOMPARE(std::vector<std::string>(printed.begin() + 1, printed.end() - 1), c.onNotes);
  QVERIFY(pictures(cliOut) == expected);
}

void WindowFullRuleTest::whatCouldNotBeReadInsideIsToldBeforeTheDestination() {
  const std::vector<std::string>& p = real();
  const std::string secret = makeArchive(Kind::ZipDeflated, {{"hidden.jpg", p[1], true}});
  const std::string zip = makeArchive(Kind::ZipDeflated, {{"a.jpg", p[0]},
                                                          {"cut.jpg", "ab" + p[2].substr(0, 3000)},
                                                          {"secret.zip", secret},
                                                          {"b.jpg", p[3]},
                                                          {"lost.jpg", p[1]}});
  // Cut inside lost.jpg's data: the central directory goes too.
  const fs::path path = in_ / "damaged.zip";
  writeFile(path, zip.substr(0, zip.find("lost.jpg") + 500));

  runInWindow(path, true);
  if (QTest::currentTestFailed()) return;

  QVERIFY((pictures(in_) == std::map<std::string, std::string>{{"damaged_001.jpg", p[0]},
                                                               {"damaged_002.jpg", p[3]}}));
  QCOMPARE(window_->status(), QString(" 2個の作成を終了"));
  QCOMPARE(window_->boxes.shown.size(), 1);
  const std::vector<std::string> said = linesOf(window_->boxes.shown[0].toStdString());
  QCOMPARE(said.size(), std::size_t(5));
  QCOMPARE(said[0], std::string(" 1個は書庫の中で不完全なため作成しませんでした: cut.jpg:2"));
  QCOMPARE(said[1], std::string(" 暗号化されているため読めませんでした: secret.zip/hidden.jpg"));
  QVERIFY2(said[2].rfind(" 書庫の中の lost.jpg を読めませんでした: ", 0) == 0, said[2].c_str());
  QVERIFY2(said[3].rfind(" 書庫の読み込みは ", 0) == 0, said[3].c_str());
  QCOMPARE(said[4], destinationLine(in_));
  // libarchive's reasons word for word as the command line prints them.
  const std::vector<std::string> printed = runCommand(path, work_ / "cli");
  QCOMPARE(printed.size(), std::size_t(6));
  QCOMPARE(std::vector<std::string>(printed.begin() + 1, printed.end() - 1),
           std::vector<std::string>(said.begin(), said.end() - 1));
}

void WindowFullRuleTest::incompletePicturesOfTheSourceComeBeforeTheCheckNotes() {
  // A picture cut off in the source's own bytes (the walk finds no end for
  // it), a spliced one the walk takes whole, and a whole one; then a second
  // source with nothing to tell.
  const std::vector<std::string>& p = real();
  const std::string cut = p[1].substr(0, 1500);
  const std::string spliced = mabrel::fixtures::splicedPicture(p[0], 1500, p[3], 2500);
  const std::string bytes = mabrel::fixtures::randomBytes(3000, 5, true) + cut +
                            mabrel::fixtures::randomBytes(3000, 6, true) + spliced + p[2];
  const fs::path first = in_ / "first.bin";
  writeFile(first, bytes);
  const fs::path second = in_ / "second.zip";
  writeFile(second, makeArchive(Kind::ZipDeflated, {{"w.jpg", p[0]}}));

  window_.emplace(lock_);
  QVERIFY(window_->start());
  window_->clickMenuItem(window_->anyJpeg());
  QVERIFY(window_->drop({text(first), text(second)}));
  QVERIFY(window_->waitForDrops());

  // Each run's message holds its own notes only.
  QCOMPARE(window_->boxes.shown,
           (QStringList{text(" 1個は不完全なため作成しませんでした: 3000\n"
                             " 1個は正しく復号できないため作成しませんでした: " +
                             std::to_string(bytes.find(spliced)) + "\n" + destinationLine(in_)),
                        text(destinationLine(in_))}));
  QVERIFY((pictures(in_) ==
           std::map<std::string, std::string>{{"first_001.jpg", p[2]}, {"second_001.jpg", p[0]}}));
}

void WindowFullRuleTest::namesInsideCanNeitherForgeALineNorTurnOneAround() {
  // Members whose names hold a line of their own and a right-to-left
  // override, each holding a cut picture.
  const std::vector<std::string>& p = real();
  const std::string cut = p[1].substr(0, 1500);
  const std::string forged = "a.jpg\n作成先は、/tmp/ です。";
  const std::string turned = "\u202egpj.exe\u2066x\u061c\x7f";
  const fs::path path = in_ / "names.zip";
  writeFile(path, makeArchive(Kind::ZipDeflated, {{forged, cut}, {turned, cut}},
                              mabrel::fixtures::Names::Utf8));

  runInWindow(path, true);
  if (QTest::currentTestFailed()) return;

  QCOMPARE(window_->boxes.shown.size(), 1);
  QCOMPARE(linesOf(window_->boxes.shown[0].toStdString()),
           (std::vector<std::string>{" 2個は書庫の中で不完全なため作成しませんでした: "
                                     "a.jpg\\n作成先は、/tmp/ です。:0, "
                                     "\\u202egpj.exe\\u2066x\\u061c\\x7f:0",
                                     destinationLine(in_)}));
}

QTEST_MAIN(WindowFullRuleTest)
#include "window_full_rule_test.moc"
