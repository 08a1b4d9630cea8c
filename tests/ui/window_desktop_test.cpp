// Tests of the main window's desktop extras on the real window: files dropped
// on it (Qt drop events sent to the window), its context menu with the item
// of the full rule and the kept choice, and "作成先を開く". What the full
// rule does with archives and verify has tests of its own
// (window_full_rule_test).
//
// Each test works in a fresh temporary folder made current, as the program
// would be started there; message boxes are answered by a recording fake.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/main_window.h"
#include "testing/qt_text.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/test_disk.h"
#include "testing/window_folders.h"
#include "ui/drop_runner.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/window_menu.h"

#ifdef MABREL_HAVE_VERIFY
#include "verify_fixtures.h"
#endif

namespace fs = std::filesystem;
using mabrel::Form1;
using mabrel::fixtures::Frame;
using mabrel::fixtures::makePicture;
using mabrel::fixtures::picture;
using mabrel::fixtures::pictures;
using mabrel::fixtures::PictureSpec;
using mabrel::fixtures::randomBytes;
using mabrel::fixtures::readFile;
using mabrel::fixtures::writeFile;

using mabrel::testing::text;

namespace {

QString folderText(const fs::path& folder) {
  return QString::fromStdString(mabrel::testing::folderText(folder));
}
QString finalMessage(const fs::path& folder) {
  return "作成先は、" + folderText(folder) + " です。";
}

// The .jpg files in folder, by name, with their bytes.
// A whole picture for runs with the menu item on. Where the build verifies,
// those runs write only the pictures that decode cleanly, so it is a real
// one, encoded here; elsewhere the generated one serves. `large` makes it
// far bigger than 64 KiB.
std::string wholePicture(std::uint32_t seed, Frame frame = Frame::Baseline, bool large = false) {
#ifdef MABREL_HAVE_VERIFY
  mabrel::fixtures::EncodeRecipe recipe;
  recipe.seed = seed;
  recipe.progressive = frame == Frame::Progressive;
  recipe.grey = frame == Frame::Greyscale;
  if (large) {
    recipe.width = 900;
    recipe.height = 700;
  }
  return mabrel::fixtures::encodePicture(recipe);
#else
  PictureSpec recipe;
  recipe.entropyBytes = large ? 200'000 : 2000;
  recipe.seed = seed;
  recipe.frame = frame;
  return makePicture(recipe);
#endif
}

// A source on which the two rules differ: a progressive and a greyscale
// picture, then a baseline picture cut off in its data and a whole one after
// it. The fixed patterns start at the progressive picture's JFIF, find their
// frame header only in the cut picture and end at the whole one's end: one
// piece of four pictures and the bytes between. The segment walk writes the
// three whole pictures and counts the cut one as incomplete.
struct TwoRuleSource {
  std::string progressive = wholePicture(1, Frame::Progressive);
  std::string greyscale = wholePicture(2, Frame::Greyscale);
  std::string cut = wholePicture(3).substr(0, 1500);
  std::string whole = wholePicture(4);
  std::string bytes;
  std::int64_t cutOffset = 0;

  TwoRuleSource() {
    bytes = randomBytes(5000, 7, true) + progressive + randomBytes(3000, 8, true) + greyscale +
            randomBytes(3000, 9, true);
    cutOffset = std::int64_t(bytes.size());
    bytes += cut + randomBytes(4000, 10, true) + whole + randomBytes(2000, 11, true);
  }
  std::string piece() const { return bytes.substr(5000, bytes.size() - 2000 - 5000); }
};

// One main window on the current folder.
struct Window : mabrel::testing::MainWindow {
  explicit Window(const fs::path& lockFile) : MainWindow(text(lockFile)) {}
};

}  // namespace

class WindowDesktopTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void droppedFilesRunInTurn_data();
  void droppedFilesRunInTurn();
  void foldersAndSpecialFilesAreRefused();
  void noDropWhileARunGoesOn();
  void menuOpensFromMouseAndKeyboard_data();
  void menuOpensFromMouseAndKeyboard();
  void rulesDifferOnTheSameSource_data();
  void rulesDifferOnTheSameSource();
  void incompleteNoteGoesOnlyWithTheSummary_data();
  void incompleteNoteGoesOnlyWithTheSummary();
  void ruleChoiceIsKeptAcrossARestart();
  void ruleChoiceThatCannotBeSavedIsReported();
  void ruleFileIsNeverWrittenThrough_data();
  void ruleFileIsNeverWrittenThrough();
  void othersSettingsFileIsNotObeyed();
  void missingDestinationIsToldAndKept();
  void readOnlyStartFolderKeepsSettingsInTheUsersFolder();
  void openDestinationOpensTheLastRunsFolder();
  void namesThatAreNotUtf8AreDroppedAndOpenedByTheirBytes();

 private:
  std::optional<mabrel::testing::WindowFolders> folders_;
  fs::path work_;
  fs::path in_;
  fs::path lock_;
  fs::path userSettings_;
};

void WindowDesktopTest::init() {
  folders_.emplace();
  work_ = folders_->work;
  in_ = folders_->in;
  lock_ = folders_->lock;
  userSettings_ = folders_->userSettings;
}

void WindowDesktopTest::cleanup() { folders_.reset(); }

void WindowDesktopTest::droppedFilesRunInTurn_data() {
  QTest::addColumn<bool>("toDestination");
  QTest::addColumn<bool>("subfolders");
  QTest::newRow("next to each source") << false << false;
  QTest::newRow("destination folder, a subfolder each") << true << true;
}

void WindowDesktopTest::droppedFilesRunInTurn() {
  QFETCH(bool, toDestination);
  QFETCH(bool, subfolders);
  const std::string a1 = picture(21, Frame::Baseline, 2000),
                    a2 = picture(22, Frame::Baseline, 2000),
                    b1 = picture(23, Frame::Baseline, 2000);
  writeFile(in_ / "alpha.bin", randomBytes(3000, 1, true) + a1 + randomBytes(10, 2, true) + a2);
  writeFile(in_ / "beta.bin", b1 + randomBytes(3000, 3, true));
  const fs::path out = work_ / "out";
  fs::create_directory(out);

  Window window(lock_);
  QVERIFY(window.start());
  // As the chooser leaves them: a run in subfolder mode leaves aDir holding
  // the last subfolder's name, which must not leak into the next source.
  if (toDestination) window.form->state().tPath = folderText(out).toStdString();
  if (subfolders) window.form->state().aDir = "1";

  QVERIFY(window.drop({text(in_ / "alpha.bin"), text(in_ / "beta.bin")}));
  QVERIFY(window.waitForDrops());

  const fs::path base = toDestination ? out : in_;
  const fs::path alphaFolder = subfolders ? base / "alpha" : base;
  const fs::path betaFolder = subfolders ? base / "beta" : base;
  QCOMPARE(window.boxes.shown, (QStringList{finalMessage(alphaFolder), finalMessage(betaFolder)}));
  QVERIFY(pictures(alphaFolder).count("alpha_001.jpg") == 1);
  QCOMPARE(pictures(alphaFolder).at("alpha_001.jpg"), a1);
  QCOMPARE(pictures(alphaFolder).at("alpha_002.jpg"), a2);
  QCOMPARE(pictures(betaFolder).at("beta_001.jpg"), b1);
  QCOMPARE(pictures(betaFolder).size(), std::size_t(subfolders ? 1 : 3));
  // The window shows the last run as "load file" would have left it.
  QCOMPARE(window.form->windowTitle(), "Mabrel_" + text(in_ / "beta.bin"));
  QCOMPARE(window.status(), QString(" 1個の作成を終了"));
  QVERIFY(window.load()->isEnabled());
  // Nothing was stored by dropping.
  QVERIFY(!fs::exists(work_ / "Mabrel.ini"));
  QVERIFY(!fs::exists(work_ / mabrel::WindowMenu::kRuleFileName));
}

void WindowDesktopTest::foldersAndSpecialFilesAreRefused() {
#ifdef _WIN32
  QSKIP("named pipes in a folder are POSIX only");
#else
  const std::string shot = picture(31, Frame::Baseline, 2000);
  writeFile(in_ / "photos.bin", shot);
  fs::create_directory(in_ / "folder");
  const QString fifo = text(in_ / "pipe");
  QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

  Window window(lock_);
  QVERIFY(window.start());
  QVERIFY(
      window.drop({text(in_ / "folder"), fifo, text(in_ / "photos.bin"), text(in_ / "gone.bin")}));
  QVERIFY(window.waitForDrops());

  QCOMPARE(window.boxes.shown,
           (QStringList{mabrel::DropRunner::refusalText(text(in_ / "folder")),
                        mabrel::DropRunner::refusalText(fifo), finalMessage(in_),
                        // One that is not there is told as a missing source.
                        text(in_ / "gone.bin") +
                            " を読めません。\nファイルまたはフォルダが見つかりません。"}));
  QCOMPARE(mabrel::DropRunner::refusalText("/x/y"),
           QString("/x/y はﾌｧｲﾙではないため、抽出しません。"));
  QCOMPARE(pictures(in_).at("photos_001.jpg"), shot);
  QCOMPARE(pictures(in_).size(), std::size_t(1));
  QVERIFY(!fs::exists(in_ / "folder_001.jpg"));
#endif
}

void WindowDesktopTest::noDropWhileARunGoesOn() {
  writeFile(in_ / "photos.bin", picture(41, Frame::Baseline, 2000));
  Window window(lock_);
  QVERIFY(window.start());

  // While the chooser of a "load file" run is up, the window refuses drops.
  // Files handed over from a second start meanwhile wait for the run's end.
  std::optional<bool> takenDuringRun;
  bool ranInside = false;
  QTimer::singleShot(0, window.form.get(), [&] {
    takenDuringRun = window.drop({text(in_ / "photos.bin")});
    window.form->drops().enqueue({text(in_ / "handed.bin")});
    QTest::qWait(50);
    ranInside = !window.boxes.shown.isEmpty();
    if (auto* dialog = QApplication::activeModalWidget()) dialog->windowHandle()->close();
  });
  writeFile(in_ / "handed.bin", picture(42, Frame::Baseline, 2000));
  QTest::mouseClick(window.load(), Qt::LeftButton);
  QVERIFY(takenDuringRun.has_value());
  QVERIFY(!*takenDuringRun);
  QVERIFY(!ranInside);
  QVERIFY(window.waitForDrops());
  QCOMPARE(window.boxes.shown, QStringList{finalMessage(in_)});
  QCOMPARE(window.form->windowTitle(), "Mabrel_" + text(in_ / "handed.bin"));
  QVERIFY(pictures(in_).count("photos_001.jpg") == 0);

  // Once the runs are over, the dropped file is taken.
  QVERIFY(window.drop({text(in_ / "photos.bin")}));
  QVERIFY(window.waitForDrops());
  QCOMPARE(window.boxes.shown.size(), 2);
  QVERIFY(pictures(in_).count("photos_001.jpg") == 1);
}

void WindowDesktopTest::menuOpensFromMouseAndKeyboard_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("right button on a label") << "label";
  QTest::newRow("right button on the button") << "button";
  QTest::newRow("Menu key") << "menu";
  QTest::newRow("Shift+F10") << "shift+f10";
}

void WindowDesktopTest::menuOpensFromMouseAndKeyboard() {
  QFETCH(QString, how);
  Window window(lock_);
  QVERIFY(window.start());
  QVERIFY(!window.menu()->isVisible());
  // Through the window system's side of the window, where the platform's
  // events arrive and Qt makes context-menu requests of them.
  QWindow* handle = window.form->windowHandle();
  auto centreOf = [](QWidget* widget) { return widget->geometry().center(); };
  if (how == "label") {
    QTest::mouseClick(handle, Qt::RightButton, {},
                      centreOf(window.form->findChild<QLabel*>("Label2")));
  }
  if (how == "button") QTest::mouseClick(handle, Qt::RightButton, {}, centreOf(window.load()));
  if (how == "menu") QTest::keyClick(handle, Qt::Key_Menu);
  if (how == "shift+f10") QTest::keyClick(handle, Qt::Key_F10, Qt::ShiftModifier);
  QTRY_VERIFY(window.menu()->isVisible());

  const QList<QAction*> items = window.menu()->actions();
  QCOMPARE(items.size(), 2);
  QCOMPARE(items[0]->text(), QString("すべての種類の JPEG を探す"));
  QVERIFY(items[0]->isCheckable());
  QVERIFY(!items[0]->isChecked());
  QCOMPARE(items[1]->text(), QString("作成先を開く"));
  QVERIFY(!items[1]->isEnabled());
  // Opening the menu runs nothing and stores nothing.
  QTest::keyClick(window.menu(), Qt::Key_Escape);
  QTRY_VERIFY(!window.menu()->isVisible());
  QVERIFY(window.boxes.shown.isEmpty());
  QVERIFY(!fs::exists(work_ / mabrel::WindowMenu::kRuleFileName));
}

void WindowDesktopTest::rulesDifferOnTheSameSource_data() {
  QTest::addColumn<bool>("anyJpeg");
  QTest::newRow("fixed patterns (the item off)") << false;
  QTest::newRow("segment walk (the item on)") << true;
}

void WindowDesktopTest::rulesDifferOnTheSameSource() {
  QFETCH(bool, anyJpeg);
  const TwoRuleSource source;
  writeFile(in_ / "mixed.bin", source.bytes);
  Window window(lock_);
  QVERIFY(window.start());
  if (anyJpeg) window.clickMenuItem(window.anyJpeg());
  QCOMPARE(window.anyJpeg()->isChecked(), anyJpeg);

  QVERIFY(window.drop({text(in_ / "mixed.bin")}));
  QVERIFY(window.waitForDrops());

  if (anyJpeg) {
    QCOMPARE(window.status(), QString(" 3個の作成を終了"));
    QCOMPARE(window.boxes.shown,
             QStringList{" 1個は不完全なため作成しませんでした: " +
                         QString::number(source.cutOffset) + "\n" + finalMessage(in_)});
    const std::map<std::string, std::string> expected = {{"mixed_001.jpg", source.progressive},
                                                         {"mixed_002.jpg", source.greyscale},
                                                         {"mixed_003.jpg", source.whole}};
    QVERIFY(pictures(in_) == expected);
  } else {
    QCOMPARE(window.status(), QString(" 1個の作成を終了"));
    QCOMPARE(window.boxes.shown, QStringList{finalMessage(in_)});
    const std::map<std::string, std::string> expected = {{"mixed_001.jpg", source.piece()}};
    QVERIFY(pictures(in_) == expected);
  }
  QCOMPARE(window.form->windowTitle(), "Mabrel_" + text(in_ / "mixed.bin"));
}

// The disk for real (a tmpfs, as root) and the faulty file system's of the
// same size (for anyone).
void WindowDesktopTest::incompleteNoteGoesOnlyWithTheSummary_data() {
  QTest::addColumn<bool>("tmpfs");
  QTest::newRow("tmpfs") << true;
  QTest::newRow("faulty file system") << false;
}

void WindowDesktopTest::incompleteNoteGoesOnlyWithTheSummary() {
  // A cut picture the walk passes over, then one too big for the disk: the
  // full-disk message stands alone, as with the default rule.
  QFETCH(bool, tmpfs);
  const std::string bytes = wholePicture(61).substr(0, 1500) + randomBytes(3000, 62, true) +
                            wholePicture(63, Frame::Baseline, /*large=*/true);
  writeFile(in_ / "big.bin", bytes);
  const fs::path out = work_ / "small";
  const mabrel::testing::TestDisk disk(
      tmpfs ? mabrel::testing::DiskKind::Tmpfs : mabrel::testing::DiskKind::Fake, out, "64k");
  if (!disk.ready()) QSKIP(disk.reason().c_str());

  Window window(lock_);
  QVERIFY(window.start());
  window.clickMenuItem(window.anyJpeg());
  window.form->state().tPath = folderText(out).toStdString();
  QVERIFY(window.drop({text(in_ / "big.bin")}));
  QVERIFY(window.waitForDrops());
  QCOMPARE(window.boxes.shown, QStringList{"ﾃﾞｨｽｸの空き容量が不足しています。"});
  QVERIFY(window.load()->isEnabled());
  QVERIFY(window.openDestination()->isEnabled());
}

void WindowDesktopTest::ruleChoiceIsKeptAcrossARestart() {
  const fs::path ruleFile = work_ / mabrel::WindowMenu::kRuleFileName;
  {
    Window window(lock_);
    QVERIFY(window.start());
    QVERIFY(!window.anyJpeg()->isChecked());
    window.clickMenuItem(window.anyJpeg());
    QVERIFY(window.form->anyJpeg());
    QCOMPARE(readFile(ruleFile), std::string("AnyJpeg=1\n"));
    window.form->close();
    QCOMPARE(window.endStatuses, std::vector<int>{0});
  }
  // Mabrel.ini keeps its one line of destination and switch.
  QCOMPARE(readFile(work_ / "Mabrel.ini"), std::string("\"\",\"\"\r\n"));

  const TwoRuleSource source;
  writeFile(in_ / "mixed.bin", source.bytes);
  {
    Window window(lock_);
    QVERIFY(window.start());
    QVERIFY(window.anyJpeg()->isChecked());
    QVERIFY(window.drop({text(in_ / "mixed.bin")}));
    QVERIFY(window.waitForDrops());
    QCOMPARE(window.status(), QString(" 3個の作成を終了"));
    window.clickMenuItem(window.anyJpeg());
    QCOMPARE(readFile(ruleFile), std::string("AnyJpeg=0\n"));
  }
  for (const std::string& content :
       {std::string("AnyJpeg=0\n"), std::string("garbage"), std::string("AnyJpeg=1\n")}) {
    writeFile(ruleFile, content);
    Window window(lock_);
    QVERIFY(window.start());
    QCOMPARE(window.anyJpeg()->isChecked(), content == "AnyJpeg=1\n");
    QCOMPARE(window.form->anyJpeg(), content == "AnyJpeg=1\n");
  }
}

void WindowDesktopTest::ruleChoiceThatCannotBeSavedIsReported() {
  const fs::path ruleFile = work_ / mabrel::WindowMenu::kRuleFileName;
  fs::create_directory(ruleFile);
  Window window(lock_);
  QVERIFY(window.start());
  window.clickMenuItem(window.anyJpeg());
  // The choice holds for this session, and the user is told it is not kept.
  QVERIFY(window.form->anyJpeg());
  QCOMPARE(window.boxes.shown.size(), 1);
  QVERIFY2(window.boxes.shown[0].startsWith(text(ruleFile) + " に保存できません。"),
           qPrintable(window.boxes.shown[0]));
  QVERIFY(fs::is_directory(ruleFile));
}

void WindowDesktopTest::ruleFileIsNeverWrittenThrough_data() {
  QTest::addColumn<QString>("planted");
  QTest::newRow("the user's own link") << "own link";
  QTest::newRow("another user's link") << "other's link";
  QTest::newRow("a named pipe") << "pipe";
}

void WindowDesktopTest::ruleFileIsNeverWrittenThrough() {
#ifdef _WIN32
  QSKIP("links of another user and named pipes in a folder are POSIX only");
#else
  QFETCH(QString, planted);
  const fs::path ruleFile = work_ / mabrel::WindowMenu::kRuleFileName;
  const fs::path target = in_ / "precious.txt";
  writeFile(target, "the user's own words\n");
  if (planted == "pipe") {
    QCOMPARE(::mkfifo(ruleFile.c_str(), 0600), 0);
  } else {
    fs::create_symlink(target, ruleFile);
  }
  const bool others = planted == "other's link";
  if (others) {
    if (::geteuid() != 0) QSKIP("needs root to make a link of another user");
    QCOMPARE(::lchown(ruleFile.c_str(), 65534, 65534), 0);
  }
  const QString othersText = text(ruleFile) + " は他のユーザーのﾌｧｲﾙのため、";

  Window window(lock_);
  // A pipe no one writes to neither hangs the start nor turns the item on.
  QVERIFY(window.start());
  QVERIFY(!window.anyJpeg()->isChecked());
  if (others) {
    QTRY_COMPARE(window.boxes.shown, QStringList{othersText + "読み込みも保存もしません。"});
  }
  QTest::qWait(50);
  QCOMPARE(window.boxes.shown.size(), others ? 1 : 0);

  window.clickMenuItem(window.anyJpeg());
  QVERIFY(window.form->anyJpeg());
  QCOMPARE(readFile(target), std::string("the user's own words\n"));
  if (others) {
    // Left as it is, and the user hears why the choice is not kept.
    QVERIFY(fs::is_symlink(ruleFile));
    QCOMPARE(window.boxes.shown.last(), othersText + "保存しません。");
  } else {
    // Replaced by a file of the choice's own.
    QVERIFY(fs::is_regular_file(fs::symlink_status(ruleFile)));
    QCOMPARE(readFile(ruleFile), std::string("AnyJpeg=1\n"));
    QCOMPARE(window.boxes.shown.size(), 0);
  }
#endif
}

void WindowDesktopTest::othersSettingsFileIsNotObeyed() {
#ifdef _WIN32
  QSKIP("another user's files, told by Unix owners: POSIX only");
#else
  if (::geteuid() != 0) QSKIP("needs root to make a file of another user");
  // In a folder shared with another user, who left a Mabrel.ini sending
  // pictures into a folder of theirs.
  const fs::path theirs = in_ / "theirs";
  fs::create_directory(theirs);
  const std::string line = "\"" + mabrel::fromPath(theirs) + "\",\"1\"\r\n";
  writeFile(work_ / "Mabrel.ini", line);
  QCOMPARE(::chown((work_ / "Mabrel.ini").c_str(), 65534, 65534), 0);
  writeFile(in_ / "photos.bin", picture(61));

  Window window(lock_);
  QVERIFY(window.start());
  QTRY_COMPARE(window.boxes.shown,
               QStringList{text(work_ / "Mabrel.ini") +
                           " は他のユーザーのﾌｧｲﾙのため、読み込みも保存もしません。"});
  QVERIFY(window.form->state().tPath.empty());
  QVERIFY(window.form->state().aDir.empty());
  QVERIFY(window.drop({text(in_ / "photos.bin")}));
  QVERIFY(window.waitForDrops());
  QCOMPARE(pictures(in_).size(), std::size_t(1));
  QVERIFY(pictures(theirs).empty());
  QVERIFY(!fs::exists(theirs / "photos"));

  window.form->state().aDir = "1";
  window.form->close();
  QCOMPARE(window.endStatuses, std::vector<int>{0});
  QCOMPARE(readFile(work_ / "Mabrel.ini"), line);
  QVERIFY(!fs::exists(userSettings_));
#endif
}

void WindowDesktopTest::missingDestinationIsToldAndKept() {
  // The destination lies on a stick that is not plugged in.
  const fs::path stick = in_ / "stick";
  const std::string line = "\"" + mabrel::fromPath(stick / "photos") + "\",\"\"\r\n";
  writeFile(work_ / "Mabrel.ini", line);
  writeFile(in_ / "photos.bin", picture(62));
  const QString told = "抽出先の " + folderText(stick / "photos") +
                       " が見つかりません。見つかるまで、書庫と同じ場所に作成します。";
  {
    Window window(lock_);
    QVERIFY(window.start());
    QTRY_COMPARE(window.boxes.shown, QStringList{told});
    // Pictures go next to the source meanwhile.
    QVERIFY(window.drop({text(in_ / "photos.bin")}));
    QVERIFY(window.waitForDrops());
    QCOMPARE(window.boxes.shown.last(), finalMessage(in_));
    QCOMPARE(pictures(in_).size(), std::size_t(1));
    window.form->close();
    QCOMPARE(window.endStatuses, std::vector<int>{0});
  }
  // The choice outlives the missing folder, and is back with it.
  QCOMPARE(readFile(work_ / "Mabrel.ini"), line);
  fs::create_directories(stick / "photos");
  Window window(lock_);
  QVERIFY(window.start());
  QTest::qWait(50);
  QVERIFY(window.boxes.shown.isEmpty());
  QCOMPARE(text(window.form->state().tPath), folderText(stick / "photos"));
}

void WindowDesktopTest::readOnlyStartFolderKeepsSettingsInTheUsersFolder() {
  // A program folder the user may not write to: a read-only disk, which
  // binds root as well.
  const fs::path start = work_ / "program";
  mabrel::testing::TinyDisk disk(start, "64k", "", true);
  if (!disk.mounted()) QSKIP(disk.reason().c_str());
  const fs::path out = in_ / "out";
  fs::create_directory(out);
  fs::current_path(start);
  {
    Window window(lock_);
    QVERIFY(window.start());
    window.form->state().tPath = folderText(out).toStdString();
    window.form->state().aDir = "1";
    window.clickMenuItem(window.anyJpeg());
    window.form->close();
    // No error at the close: the choices went to the user's folder.
    QCOMPARE(window.endStatuses, std::vector<int>{0});
    QVERIFY2(window.boxes.shown.isEmpty(), qPrintable(window.boxes.shown.join("\n")));
  }
  QVERIFY(!fs::exists(start / "Mabrel.ini"));
  QCOMPARE(readFile(userSettings_ / "Mabrel.ini"), "\"" + mabrel::fromPath(out) + "\",\"1\"\r\n");
  QCOMPARE(readFile(userSettings_ / mabrel::WindowMenu::kRuleFileName),
           std::string("AnyJpeg=1\n"));

  // The next start there finds them.
  Window window(lock_);
  QVERIFY(window.start());
  QCOMPARE(text(window.form->state().tPath), folderText(out));
  QCOMPARE(text(window.form->state().aDir), QString("1"));
  QVERIFY(window.anyJpeg()->isChecked());
  fs::current_path(work_);
}

void WindowDesktopTest::openDestinationOpensTheLastRunsFolder() {
  writeFile(in_ / "photos.bin", picture(51, Frame::Baseline, 2000));
  Window window(lock_);
  QVERIFY(window.start());
  std::vector<QUrl> opened;
  bool opens = true;
  window.windowMenu()->setOpener([&](const QUrl& url) {
    opened.push_back(url);
    return opens;
  });
  QVERIFY(!window.openDestination()->isEnabled());

  // A cancelled chooser is no run that wrote anywhere.
  QTimer::singleShot(0, window.form.get(), [] {
    if (auto* dialog = QApplication::activeModalWidget()) dialog->windowHandle()->close();
  });
  QTest::mouseClick(window.load(), Qt::LeftButton);
  QVERIFY(!window.openDestination()->isEnabled());

  window.form->state().aDir = "1";
  QVERIFY(window.drop({text(in_ / "photos.bin")}));
  QVERIFY(window.waitForDrops());
  QVERIFY(window.openDestination()->isEnabled());
  window.clickMenuItem(window.openDestination());
  QCOMPARE(opened.size(), std::size_t(1));
  QCOMPARE(opened[0], QUrl::fromLocalFile(folderText(in_ / "photos")));

  // When the file manager cannot be started, the user hears of it.
  opens = false;
  window.boxes.shown.clear();
  window.clickMenuItem(window.openDestination());
  QCOMPARE(window.boxes.shown, QStringList{folderText(in_ / "photos") + " を開けません。"});
}

// A file manager's drop names files by their bytes, percent-encoded; Qt's
// own reading of it would decode a Latin-1 or Shift_JIS name into another
// one. Such files run, into a subfolder of their bytes, and "作成先を開く"
// hands that folder over by its bytes.
void WindowDesktopTest::namesThatAreNotUtf8AreDroppedAndOpenedByTheirBytes() {
#ifdef _WIN32
  QSKIP("Windows names are UTF-16, which Qt keeps");
#else
  const std::string latin = picture(61), sjis = picture(62);
  const std::string latinName = "\xE9t\xE9", sjisName = "\x8E\xCA\x90\x5E";
  writeFile(in_ / (latinName + ".bin"), randomBytes(500, 1, true) + latin);
  writeFile(in_ / (sjisName + ".bin"), sjis);
  const QByteArray folder = QByteArray::fromStdString(in_.native()).toPercentEncoding("/");
  Window window(lock_);
  QVERIFY(window.start());
  std::vector<QUrl> opened;
  window.windowMenu()->setOpener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  window.form->state().aDir = "1";

  QVERIFY(window.dropUriList("file://" + folder + "/%E9t%E9.bin\r\nfile://" + folder +
                             "/%8E%CA%90%5E.bin\r\n"));
  QVERIFY(window.waitForDrops());

  QCOMPARE(window.boxes.shown.size(), 2);
  using Pictures = std::map<std::string, std::string>;
  QCOMPARE(pictures(in_ / latinName), (Pictures{{latinName + "_001.jpg", latin}}));
  QCOMPARE(pictures(in_ / sjisName), (Pictures{{sjisName + "_001.jpg", sjis}}));
  window.clickMenuItem(window.openDestination());
  QCOMPARE(opened.size(), std::size_t(1));
  QCOMPARE(QByteArray::fromPercentEncoding(opened[0].toEncoded()),
           "file://" + QByteArray::fromStdString((in_ / sjisName).native()) + "/");
#endif
}

QTEST_MAIN(WindowDesktopTest)
#include "window_desktop_test.moc"
