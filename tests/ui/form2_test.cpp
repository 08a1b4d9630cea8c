// Tests of the chooser dialog Form2, driven through its real widgets.
//
// Each test works in a fresh temporary folder that it makes the current one,
// because the dialog starts on the current folder and leaves its last folder
// current when it closes itself. The message boxes are answered by a fake that
// records what the dialog said.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#ifdef __linux__
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "settings/choice_state.h"
#include "testing/fake_message_boxes.h"
#include "testing/qt_text.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/tiny_disk.h"
#include "ui/form2.h"
#include "ui/message_boxes.h"
#include "ui/size_text.h"

namespace fs = std::filesystem;
using mabrel::ChoiceState;
using mabrel::Form2;

using mabrel::testing::FakeBoxes;
using mabrel::testing::folderText;

using mabrel::testing::text;

namespace {

// The stream is a temporary, so the file is complete and closed when the statement ends. An
// existing file is truncated and replaced. A failed open or write passes silently, which is why a
// caller that may lack permission must check for the file itself.
void writeFile(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The Japanese reason the chooser's messages end in, the one the run gives.
QString reason(std::errc code) {
  // Builds the expected text with the same call for the same error code instead of a fixed string,
  // so tests can compare the end of a message with it.
  return QString::fromStdString(mabrel::systemReason(std::make_error_code(code)));
}

// One dialog on the current folder, shown (not modal) so that it takes clicks.
struct Chooser {
  // Set the fields of state before open() or exec(), because the dialog reads them as it loads.
  // dialog is declared last so that it is destroyed first, while the state and boxes it was given
  // still exist.
  ChoiceState state;
  FakeBoxes boxes;
  std::unique_ptr<Form2> dialog;

  void open() {
    dialog = std::make_unique<Form2>(state, boxes);
    dialog->show();
  }

  template <typename Widget>
  Widget* child(const char* name) const {
    // Looks the widget up by object name and type, so names such as "File1" are part of what the
    // tests rely on. A missing widget stops the run here, and callers use the result without a
    // null check.
    auto* widget = dialog->findChild<Widget*>(QString::fromLatin1(name));
    QTEST_ASSERT(widget);
    return widget;
  }

  // Clicks the middle of the widget. The event is delivered before the call returns, so the
  // effects can be checked on the next line.
  void click(const char* name) const { QTest::mouseClick(child<QWidget>(name), Qt::LeftButton); }

  QStringList files() const {
    QStringList names;
    auto* list = child<QListWidget>("File1");
    for (int row = 0; row < list->count(); ++row) names << list->item(row)->text();
    return names;
  }

  // Gives a point in the coordinates of the list's viewport, so events using it must go to
  // viewport() and not to the list. The name must match exactly one row.
  QPoint fileSpot(const QString& name) const {
    auto* list = child<QListWidget>("File1");
    const auto found = list->findItems(name, Qt::MatchExactly);
    QTEST_ASSERT(found.size() == 1);
    // Scrolls before measuring, because the row's rectangle depends on the scroll position and a
    // row out of view could not be hit.
    list->scrollToItem(found.front());
    return list->visualItemRect(found.front()).center();
  }

  void clickFile(const QString& name) const {
    QTest::mouseClick(child<QListWidget>("File1")->viewport(), Qt::LeftButton, {}, fileSpot(name));
  }

  // What a real double-click delivers: a click, then a second press that is a
  // double-click, then its release.
  static void doubleClick(QWidget* target, QPoint spot) {
    QTest::mouseClick(target, Qt::LeftButton, {}, spot);
    QTest::mouseDClick(target, Qt::LeftButton, {}, spot);
    QTest::mouseRelease(target, Qt::LeftButton, {}, spot);
  }

  void doubleClickFile(const QString& name) const {
    doubleClick(child<QListWidget>("File1")->viewport(), fileSpot(name));
  }

  // Walks the whole tree and compares stored paths, not shown names, since two folders may look
  // alike on screen. The comparison is by spelling, without resolving links, so the folder must be
  // written as the dialog writes it. Returns null if there is no such entry.
  QTreeWidgetItem* dirEntry(const fs::path& folder) const {
    auto* tree = child<QTreeWidget>("Dir1");
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
      if (entryPath(*it) == folder) return *it;
    }
    return nullptr;
  }

  // The exact folder a Dir1 entry opens.
  static fs::path entryPath(const QTreeWidgetItem* entry) {
    // The entry carries its path as an fs::path in the user data of column 0, which keeps bytes
    // that the visible text could not represent.
    return entry->data(0, Qt::UserRole).value<fs::path>();
  }

  // Opens folder's entry in Dir1 by double-clicking it.
  void openDir(const fs::path& folder) const {
    auto* tree = child<QTreeWidget>("Dir1");
    QTreeWidgetItem* entry = dirEntry(folder);
    QTEST_ASSERT(entry);
    // Scrolling to the item also expands its closed ancestors. Without that, a hidden entry would
    // have an empty rectangle and the double-click would land elsewhere.
    tree->scrollToItem(entry);
    doubleClick(tree->viewport(), tree->visualItemRect(entry).center());
  }

  // Opens folder's entry in Dir1 from the keyboard.
  void enterDir(const fs::path& folder) const {
    auto* tree = child<QTreeWidget>("Dir1");
    QTreeWidgetItem* entry = dirEntry(folder);
    QTEST_ASSERT(entry);
    tree->setFocus();
    // Making the entry current only highlights it. The Return key that follows is what asks the
    // dialog to open it.
    tree->setCurrentItem(entry);
    QTest::keyClick(tree, Qt::Key_Return);
  }

  // Runs the dialog modally; steps runs inside its event loop. Returns exec()'s
  // result; closedItself tells whether the steps closed the dialog (else it is
  // closed afterwards through the window's close request, so that a failing
  // test cannot hang).
  int exec(const std::function<void()>& steps, bool* closedItself = nullptr) {
    dialog = std::make_unique<Form2>(state, boxes);
    // The timer is set before exec() because exec() blocks; it fires once the modal loop runs. The
    // lambda holds its own copy of steps, but closedItself is a plain pointer and must stay valid
    // until exec() returns.
    QTimer::singleShot(0, dialog.get(), [this, steps, closedItself] {
      steps();
      // Records the answer before the fallback close below, which would otherwise make each run
      // look as if the steps had closed the dialog.
      if (closedItself) *closedItself = !dialog->isVisible();
      if (dialog->isVisible()) closeBox();
    });
    // The dialog object outlives its modal run, so a test may still read its widgets and folder
    // after this returns.
    return dialog->exec();
  }

  // The window system's close request, as the close box sends it.
  void closeBox() const { dialog->windowHandle()->close(); }
};

}  // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each data row. A slot ending in _data fills the table for the test of the same name without that
// ending, so the two must be renamed together.
class Form2Test : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void windowAndControls();
  void loadSetsBoxesWithoutClickLogic_data();
  void loadSetsBoxesWithoutClickLogic();
  void userCannotClearCheck1ButTogglesCheck2();
  void command2OkSetsDestinationAndCommand3ReportsIt();
  void command2CancelChangesNothing_data();
  void command2CancelChangesNothing();
  void listsFollowTheOpenedFolder();
  void namesThatAreNotUtf8AreListedAndKeptExact();
  void command1BeforePickDoesNothing();
  void keyboardMovesPickTheHighlightedFile();
  void enterClosesLikeTheMouse_data();
  void enterClosesLikeTheMouse();
  void closeBoxCancelsButKeepsChoices();
  void closingItselfMakesFileFolderCurrent_data();
  void closingItselfMakesFileFolderCurrent();
  void rootFolderGetsNoSecondSeparator();
  void sizeText_data();
  void sizeText();
  void vanishedFileIsReportedAndNothingPicked();
  void unopenableFolderKeepsPreviousFolder_data();
  void unopenableFolderKeepsPreviousFolder();
  void driveChoiceOpensVolumeAndSurvivesLostVolume();
  void qtMessageBoxesAnswer_data();
  void qtMessageBoxesAnswer();

 private:
  // The folder the process was in before the test, put back by cleanup() since the current folder
  // is shared by the whole process.
  fs::path savedCurrent_;
  // Optional so that init() can make a new folder for each run and cleanup() can delete it at a
  // set moment, after the process has left it.
  std::optional<mabrel::fixtures::TempDir> temp_;
  // base_/a holds "A.dat" (2600 bytes), "b.bin", a hidden file and the
  // subfolder "sub" with "inner.jpg"; it is the current folder at the start.
  fs::path base_;
  fs::path a_;
  fs::path sub_;
};

void Form2Test::init() {
  savedCurrent_ = fs::current_path();
  temp_.emplace();
  // Resolves symbolic links in the temporary path. The system reports the current folder in
  // resolved form, so comparing an unresolved path with the dialog's folder or fs::current_path()
  // could fail for the same place.
  base_ = fs::canonical(temp_->path());
  a_ = base_ / "a";
  sub_ = a_ / "sub";
  fs::create_directories(sub_);
  // The expected lists and sizes below depend on these files: 2600 bytes show as 4KB and 10 bytes
  // as 1KB, and ".hidden" must stay out of the list.
  writeFile(a_ / "A.dat", 2600);
  writeFile(a_ / "b.bin", 10);
  writeFile(a_ / ".hidden", 10);
  writeFile(sub_ / "inner.jpg", 2600);
  fs::current_path(a_);
}

void Form2Test::cleanup() {
  // Leaves the temporary folder before deleting it, because some systems refuse to remove a folder
  // that is a process's current one.
  fs::current_path(savedCurrent_);
  temp_.reset();
}

void Form2Test::windowAndControls() {
  Chooser chooser;
  chooser.open();
  QCOMPARE(chooser.dialog->windowTitle(), QString("抽出 or 抽出先の設定"));
  // 5655 x 3510 twips at 900, 1185; every place below is its twips at 15 to
  // the pixel, rounded to the nearest pixel.
  QCOMPARE(chooser.dialog->size(), QSize(377, 234));
  QCOMPARE(chooser.dialog->pos(), QPoint(60, 79));
  // Each place is x, y, width and height relative to the widget's parent. For example, Command1
  // starts at 328 and is 41 wide, so it ends at 369, which is 8 pixels from the right edge of the
  // 377-pixel window and in line with File1's 200 + 169.
  struct Control {
    const char* name;
    QRect place;
  };
  const Control controls[] = {
      {"Drive1", {8, 8, 185, 20}},      {"Dir1", {8, 32, 185, 132}},
      {"File1", {200, 8, 169, 198}},    {"Command2", {8, 168, 148, 21}},
      {"Command3", {160, 168, 33, 21}}, {"Check1", {8, 192, 9, 12}},
      {"Label3", {19, 192, 81, 17}},    {"Check2", {104, 192, 9, 12}},
      {"Label2", {115, 192, 81, 17}},   {"Text1", {8, 208, 313, 18}},
      {"Command1", {328, 208, 41, 19}},
  };
  for (const Control& control : controls) {
    QCOMPARE(chooser.child<QWidget>(control.name)->geometry(), control.place);
  }
}

// Check1 is expected to be checked exactly when tPath is empty, and Check2 exactly when aDir is
// not empty. With "/x/" and "pics/" that gives an unchecked Check1 and a checked Check2.
void Form2Test::loadSetsBoxesWithoutClickLogic_data() {
  QTest::addColumn<QString>("tPath");
  QTest::addColumn<QString>("aDir");
  QTest::addColumn<bool>("check1");
  QTest::addColumn<bool>("check2");
  QTest::newRow("no destination") << ""
                                  << "" << true << false;
  QTest::newRow("destination") << "/x/"
                               << "" << false << false;
  QTest::newRow("subfolders") << ""
                              << "1" << true << true;
  // After a run in subfolder mode aDir holds the subfolder's name; loading
  // must leave it for the run's caller, not rewrite it as a click would.
  QTest::newRow("after a subfolder run") << "/x/"
                                         << "pics/" << false << true;
}

void Form2Test::loadSetsBoxesWithoutClickLogic() {
  QFETCH(QString, tPath);
  QFETCH(QString, aDir);
  QFETCH(bool, check1);
  QFETCH(bool, check2);
  Chooser chooser;
  chooser.state.tPath = tPath.toStdString();
  chooser.state.aDir = aDir.toStdString();
  chooser.open();
  QCOMPARE(chooser.child<QCheckBox>("Check1")->isChecked(), check1);
  QCOMPARE(chooser.child<QCheckBox>("Check2")->isChecked(), check2);
  // Setting the boxes during loading must not run what a click runs: a click on Check1 may empty
  // tPath, and a click on Check2 writes "1" or an empty text to aDir, so "pics/" would be lost.
  QCOMPARE(text(chooser.state.tPath), tPath);
  QCOMPARE(text(chooser.state.aDir), aDir);
  QVERIFY(chooser.child<QLineEdit>("Text1")->text().isEmpty());
}

void Form2Test::userCannotClearCheck1ButTogglesCheck2() {
  Chooser chooser;
  chooser.open();
  auto* check1 = chooser.child<QCheckBox>("Check1");
  // tPath is empty here, so there is no destination for Check1 to give up and the box has to stay
  // checked. The second click makes sure the refusal leaves the box in a state that still refuses.
  for (int click = 1; click <= 2; ++click) {
    chooser.click("Check1");
    QVERIFY2(check1->isChecked(), qPrintable(QString("after click %1").arg(click)));
  }
  QVERIFY(chooser.state.tPath.empty());

  // Check2 works as a plain switch, unlike Check1: the first click stores "1" in aDir and the
  // second empties it again.
  chooser.click("Check2");
  QVERIFY(chooser.child<QCheckBox>("Check2")->isChecked());
  QCOMPARE(text(chooser.state.aDir), QString("1"));
  chooser.click("Check2");
  QVERIFY(!chooser.child<QCheckBox>("Check2")->isChecked());
  QVERIFY(chooser.state.aDir.empty());
  QVERIFY(chooser.boxes.shown.isEmpty());
}

// Leaves the fake's answer at its default, which this test needs to be agreement; the cancel test
// sets it to false.
void Form2Test::command2OkSetsDestinationAndCommand3ReportsIt() {
  Chooser chooser;
  // A destination the settings named but that was missing at start.
  chooser.state.keptPath = "/media/stick/photos";
  chooser.open();
  chooser.click("Command2");
  // The question names the folder as a plain path, while tPath is stored in the form folderText
  // gives, so the two expectations differ on purpose.
  QCOMPARE(chooser.boxes.asked, QStringList{"抽出先を" + text(a_) + "に設定します。"});
  QCOMPARE(text(chooser.state.tPath), text(folderText(a_)));
  // The user has chosen: the missing one is no longer kept.
  QVERIFY(chooser.state.keptPath.empty());
  // The box follows tPath: now that a destination is set, it can no longer be checked.
  QVERIFY(!chooser.child<QCheckBox>("Check1")->isChecked());

  chooser.click("Command3");
  QCOMPARE(chooser.boxes.shown.last(),
           "抽出先は、" + text(folderText(a_)) + "に設定されています。");

  // With a destination set, the user may check the box again: back to the
  // source's own folder.
  chooser.click("Check1");
  QVERIFY(chooser.child<QCheckBox>("Check1")->isChecked());
  QVERIFY(chooser.state.tPath.empty());
  chooser.click("Command3");
  QCOMPARE(chooser.boxes.shown.last(), QString("抽出先は、書庫と同じ場所に設定されています。"));
}

// The two rows start from the two states of Check1, checked without a destination and unchecked
// with one, so that a cancel is seen to preserve either.
void Form2Test::command2CancelChangesNothing_data() {
  QTest::addColumn<QString>("tPath");
  QTest::newRow("no destination") << "";
  QTest::newRow("destination") << "/old/";
}

void Form2Test::command2CancelChangesNothing() {
  QFETCH(QString, tPath);
  Chooser chooser;
  chooser.state.tPath = tPath.toStdString();
  chooser.boxes.answer = false;
  chooser.open();
  const bool check1 = chooser.child<QCheckBox>("Check1")->isChecked();
  // Set after loading, so that only the refused question could have changed it by the time it is
  // compared.
  chooser.state.keptPath = "/media/stick/photos";
  chooser.click("Command2");
  QCOMPARE(chooser.boxes.asked.size(), 1);
  QCOMPARE(text(chooser.state.tPath), tPath);
  QCOMPARE(text(chooser.state.keptPath), QString("/media/stick/photos"));
  QCOMPARE(chooser.child<QCheckBox>("Check1")->isChecked(), check1);
}

void Form2Test::listsFollowTheOpenedFolder() {
  fs::create_directory(a_ / ".cache");
#ifdef __linux__
  // A named pipe is a directory entry but not a regular file, so the file list compared below must
  // not contain it.
  QCOMPARE(::mkfifo((a_ / "pipe").c_str(), 0600), 0);
#endif
  Chooser chooser;
  chooser.open();
  QCOMPARE(chooser.dialog->folder(), a_);
  QCOMPARE(chooser.files(), (QStringList{"A.dat", "b.bin"}));

  // Dir1 shows every ancestor, the open folder current, and its visible
  // subfolders inside it.
  QTreeWidgetItem* open = chooser.dirEntry(a_);
  QVERIFY(open);
  QCOMPARE(chooser.child<QTreeWidget>("Dir1")->currentItem(), open);
  // One child means that ".cache" was left out, and that the files of the folder do not appear in
  // the tree.
  QCOMPARE(open->childCount(), 1);
  QCOMPARE(Chooser::entryPath(open->child(0)), sub_);
  // Steps up before checking, so the root itself is checked too. From /t/a it checks /t and then
  // /, where has_relative_path() is false and the loop ends.
  for (fs::path up = a_; up.has_relative_path();) {
    up = up.parent_path();
    QVERIFY2(chooser.dirEntry(up), qPrintable(text(up)));
  }

  chooser.openDir(sub_);
  QCOMPARE(chooser.dialog->folder(), sub_);
  QCOMPARE(chooser.files(), QStringList{"inner.jpg"});
  chooser.click("Command2");
  QCOMPARE(chooser.boxes.asked.last(), "抽出先を" + text(sub_) + "に設定します。");

  // base_ contains only the folder "a", so an empty file list is right here and also shows that
  // the files of sub_ were cleared.
  chooser.enterDir(base_);
  QCOMPARE(chooser.dialog->folder(), base_);
  QVERIFY(chooser.files().isEmpty());
  // Enter opened the folder and pressed no button.
  QVERIFY(chooser.dialog->isVisible());
  QCOMPARE(chooser.boxes.asked.size(), 1);
  QVERIFY(chooser.boxes.shown.isEmpty());
}

void Form2Test::namesThatAreNotUtf8AreListedAndKeptExact() {
#ifdef _WIN32
  QSKIP("names on Windows are UTF-16, every one decodable");
#else
  // "写真.bin" in Shift_JIS and "café.dat" in Latin-1, from raw bytes, and a
  // Latin-1 folder "déjà" holding a file.
  const std::string sjis = "\x8e\xca\x90\x5e.bin";
  const std::string latin1 = "caf\xe9.dat";
  const fs::path folder = a_ / fs::path("d\xe9j\xe0");
  writeFile(a_ / sjis, 1500);
  writeFile(a_ / latin1, 10);
  fs::create_directory(folder);
  writeFile(folder / "x.bin", 10);
  const QString sjisShown = QString::fromLocal8Bit(sjis);
  // Guards the premise of the test: the name must be undecodable in the encoding of the current
  // locale. If it decoded cleanly, the checks below would prove nothing about exact bytes.
  QVERIFY(sjisShown.contains(QChar::ReplacementCharacter));

  Chooser chooser;
  chooser.open();
  const QStringList files = chooser.files();
  // The two ordinary files plus the two just written; the hidden file and the folders do not
  // count.
  QCOMPARE(files.size(), 4);
  QVERIFY(files.contains(sjisShown));
  QVERIFY(files.contains(QString::fromLocal8Bit(latin1)));

  chooser.clickFile(sjisShown);
  // Compared as raw bytes, not as QString. The shown name contains replacement characters, so a
  // name converted back from the screen would differ from the one on disk.
  QCOMPARE(chooser.state.jpName, sjis);
  QCOMPARE(chooser.state.jpPath, folderText(a_));
  // 1500 bytes are 1.5 thousands, which round to 2, and one is added, giving 3KB.
  QCOMPARE(chooser.child<QLineEdit>("Text1")->text(), sjisShown + " ( 3KB )");
  QVERIFY(chooser.boxes.shown.isEmpty());

  QVERIFY(chooser.dirEntry(folder));
  // Opening the folder needs its exact bytes too: a path rebuilt from the shown text would name a
  // folder that does not exist.
  chooser.openDir(folder);
  QCOMPARE(chooser.dialog->folder(), folder);
  QCOMPARE(chooser.files(), QStringList{"x.bin"});
  QVERIFY(chooser.boxes.shown.isEmpty());
  chooser.click("Command2");
  QCOMPARE(chooser.state.tPath, folderText(folder));
  chooser.clickFile("x.bin");
  QCOMPARE(chooser.state.jpPath, folderText(folder));
#endif
}

void Form2Test::command1BeforePickDoesNothing() {
  Chooser chooser;
  // Starts as the opposite of the expected value, so the test fails if the steps never ran and
  // nothing was recorded.
  bool closedItself = true;
  const int result = chooser.exec([&] { chooser.click("Command1"); }, &closedItself);
  QVERIFY(!closedItself);
  QCOMPARE(result, int(QDialog::Rejected));
  QVERIFY(chooser.state.jpName.empty());
  QCOMPARE(fs::current_path(), a_);
}

void Form2Test::keyboardMovesPickTheHighlightedFile() {
  // A third file with its own first letter, so that End, Home and typing a letter each land on a
  // row that can be told apart from the one before.
  writeFile(a_ / "c.txt", 2000);
  Chooser chooser;
  chooser.open();
  auto* list = chooser.child<QListWidget>("File1");
  auto* text1 = chooser.child<QLineEdit>("Text1");
  list->setFocus();
  struct Step {
    int key;
    QString picked;
  };
  // The steps depend on each other, since each key moves from the row the last one reached. The
  // first Down selects the first row because nothing is highlighted yet, and the letter C jumps to
  // the name that begins with it.
  const Step steps[] = {
      {Qt::Key_Down, "A.dat"}, {Qt::Key_Down, "b.bin"}, {Qt::Key_End, "c.txt"},
      {Qt::Key_Up, "b.bin"},   {Qt::Key_Home, "A.dat"}, {Qt::Key_C, "c.txt"},
  };
  for (const Step& step : steps) {
    QTest::keyClick(list, Qt::Key(step.key));
    QCOMPARE(text(chooser.state.jpName), step.picked);
    QCOMPARE(text(chooser.state.jpPath), text(folderText(a_)));
    QVERIFY2(text1->text().startsWith(step.picked + " ( "), qPrintable(text1->text()));
  }
  // A click after the keys picks the clicked file again.
  chooser.clickFile("b.bin");
  QCOMPARE(text(chooser.state.jpName), QString("b.bin"));
  QCOMPARE(text1->text(), QString("b.bin ( 1KB )"));
  // A click on the highlighted file, which moves nothing, is a click too: the
  // size is read again.
  writeFile(a_ / "b.bin", 5000);
  chooser.clickFile("b.bin");
  QCOMPARE(text1->text(), QString("b.bin ( 6KB )"));
  QVERIFY(chooser.boxes.shown.isEmpty());
}

// Return counts as Command1 from most places, so it closes the dialog only after a pick. Dir1 uses
// the key itself to open a folder, and so stays open even with a file picked.
void Form2Test::enterClosesLikeTheMouse_data() {
  QTest::addColumn<QString>("focus");
  QTest::addColumn<bool>("pick");
  QTest::addColumn<bool>("closes");
  QTest::newRow("File1, as a double-click") << "File1" << true << true;
  QTest::newRow("Text1, as Command1") << "Text1" << true << true;
  QTest::newRow("Drive1, as Command1") << "Drive1" << true << true;
  QTest::newRow("Check2, as Command1") << "Check2" << true << true;
  QTest::newRow("Command2, as Command1") << "Command2" << true << true;
  QTest::newRow("nothing picked") << "Text1" << false << false;
  QTest::newRow("Dir1 opens its folder instead") << "Dir1" << true << false;
}

void Form2Test::enterClosesLikeTheMouse() {
  QFETCH(QString, focus);
  QFETCH(bool, pick);
  QFETCH(bool, closes);
  Chooser chooser;
  bool closedItself = false;
  const int result = chooser.exec(
      [&] {
        // Keyboard focus takes effect only in an active window, so the keys must wait until the
        // window system has activated the dialog.
        QTEST_ASSERT(QTest::qWaitForWindowActive(chooser.dialog.get()));
        auto* list = chooser.child<QListWidget>("File1");
        if (pick) {
          list->setFocus();
          // End goes to the last row, which is "b.bin" in the folder init() made. Picking by key
          // also avoids a mouse click before the Return under test.
          QTest::keyClick(list, Qt::Key_End);
          QTEST_ASSERT(chooser.state.jpName == "b.bin");
        }
        auto* target = chooser.child<QWidget>(focus.toLatin1().constData());
        if (focus == "Dir1")
          chooser.child<QTreeWidget>("Dir1")->setCurrentItem(chooser.dirEntry(sub_));
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
      },
      &closedItself);
  QCOMPARE(closedItself, closes);
  // When Return does not close the dialog, exec() closes it through the window's close request,
  // and that is where Rejected comes from.
  QCOMPARE(result, int(closes ? QDialog::Accepted : QDialog::Rejected));
  // Matters most in the Command2 row: Return there must act as Command1, not press the focused
  // button and ask about a destination.
  QVERIFY(chooser.boxes.asked.isEmpty());
  if (closes) {
    QCOMPARE(text(chooser.state.jpName), QString("b.bin"));
    QCOMPARE(fs::current_path(), a_);
  }
  if (focus == "Dir1") QCOMPARE(chooser.dialog->folder(), sub_);
}

void Form2Test::closeBoxCancelsButKeepsChoices() {
  Chooser chooser;
  bool closedItself = true;
  const int result = chooser.exec(
      [&] {
        chooser.clickFile("b.bin");
        // Makes sure a file really was picked, so the empty name checked after closing is not just
        // a pick that never happened.
        QTEST_ASSERT(chooser.state.jpName == "b.bin");
        chooser.click("Command2");
        chooser.click("Check2");
        // Moves the dialog away from a_ after the destination was set. The checks below can then
        // tell the current folder from the dialog's folder, and show that the destination did not
        // follow the move.
        chooser.openDir(sub_);
      },
      &closedItself);
  QVERIFY(!closedItself);
  QCOMPARE(result, int(QDialog::Rejected));
  QVERIFY(chooser.state.jpName.empty());
  QCOMPARE(text(chooser.state.tPath), text(folderText(a_)));
  QCOMPARE(text(chooser.state.aDir), QString("1"));
  QCOMPARE(fs::current_path(), a_);  // the close box leaves the current folder alone
}

void Form2Test::closingItselfMakesFileFolderCurrent_data() {
  QTest::addColumn<bool>("byDoubleClick");
  QTest::newRow("Command1") << false;
  QTest::newRow("double-click") << true;
}

void Form2Test::closingItselfMakesFileFolderCurrent() {
  QFETCH(bool, byDoubleClick);
  Chooser chooser;
  // A leftover subfolder name from an earlier run. Closing by a pick must turn it back into the
  // plain "1", unlike loading, which leaves it alone.
  chooser.state.aDir = "pics/";
  bool closedItself = false;
  const int result = chooser.exec(
      [&] {
        chooser.openDir(sub_);
        if (byDoubleClick) {
          // The first click of the double-click picks the file and the second press closes the
          // dialog. The release still has a valid target, because closing hides the dialog and the
          // Chooser keeps the object.
          chooser.doubleClickFile("inner.jpg");
        } else {
          chooser.clickFile("inner.jpg");
          chooser.click("Command1");
        }
      },
      &closedItself);
  QVERIFY(closedItself);
  QCOMPARE(result, int(QDialog::Accepted));
  QCOMPARE(fs::current_path(), sub_);
  QCOMPARE(text(chooser.state.jpPath), text(folderText(sub_)));
  QCOMPARE(text(chooser.state.jpName), QString("inner.jpg"));
  QCOMPARE(text(chooser.state.aDir), QString("1"));
  QCOMPARE(chooser.child<QLineEdit>("Text1")->text(), QString("inner.jpg ( 4KB )"));
}

// The root's path already ends in its separator, so the stored folder must equal the root itself:
// "/" and not "//".
void Form2Test::rootFolderGetsNoSecondSeparator() {
  const fs::path root = fs::current_path().root_path();
  // A file of our own at the root, if we may write there, to pick.
  const std::string name =
      "mabrel-form2-test-" + std::to_string(QCoreApplication::applicationPid());
  writeFile(root / name, 1);
  // writeFile does not report failure, so this decides whether the picking half can run. The
  // process id in the name keeps runs at the same time from sharing a file.
  const bool haveFile = fs::is_regular_file(root / name);
  // Removes the file on each way out of the function, since QCOMPARE and QSKIP return early. The
  // error_code form of remove reports failure without throwing, which a destructor must not do.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{root / name};

  fs::current_path(root);
  Chooser chooser;
  chooser.open();
  QCOMPARE(chooser.dialog->folder(), root);
  chooser.click("Command2");
  QCOMPARE(chooser.boxes.asked.last(), "抽出先を" + text(root) + "に設定します。");
  QCOMPARE(text(chooser.state.tPath), text(root));
  // Skips only after the destination checks, so those still run for a user who cannot write at the
  // root.
  if (!haveFile) QSKIP("cannot write a file at the root to pick");
  chooser.clickFile(QString::fromStdString(name));
  QCOMPARE(text(chooser.state.jpPath), text(root));
  QCOMPARE(text(chooser.state.jpName), QString::fromStdString(name));
}

// The expected numbers are the bytes divided by 1000, rounded half up, plus one, with commas
// between groups of three digits. For example, 998,499 gives 998 + 1 = 999, while 998,500 gives
// 999 + 1 = 1,000.
void Form2Test::sizeText_data() {
  QTest::addColumn<quint64>("bytes");
  QTest::addColumn<QString>("expected");
  // The values are spelled as quint64 because a data row must supply exactly the type its column
  // was declared with; a plain int would stop the test.
  QTest::newRow("empty") << quint64{0} << " ( 1KB )";
  QTest::newRow("just below half") << quint64{499} << " ( 1KB )";
  QTest::newRow("half rounds up") << quint64{500} << " ( 2KB )";
  QTest::newRow("2,600") << quint64{2600} << " ( 4KB )";
  QTest::newRow("first comma") << quint64{998'500} << " ( 1,000KB )";
  QTest::newRow("no comma yet") << quint64{998'499} << " ( 999KB )";
  QTest::newRow("1,234,567") << quint64{1'234'567} << " ( 1,236KB )";
  QTest::newRow("beyond the pattern's digits")
      << quint64{12'345'678'901'234} << " ( 12,345,678,902KB )";
  QTest::newRow("largest length") << quint64{UINT64_MAX} << " ( 18,446,744,073,709,553KB )";
}

void Form2Test::sizeText() {
  QFETCH(quint64, bytes);
  QFETCH(QString, expected);
  QCOMPARE(QString::fromStdString(mabrel::sizeText(bytes)), expected);
}

void Form2Test::vanishedFileIsReportedAndNothingPicked() {
  Chooser chooser;
  chooser.open();
  chooser.clickFile("A.dat");
  QCOMPARE(chooser.child<QLineEdit>("Text1")->text(), QString("A.dat ( 4KB )"));

  // Deleted behind the dialog's back, after its list was read, so the row can still be clicked
  // although the file is gone.
  fs::remove(a_ / "b.bin");
  chooser.clickFile("b.bin");
  QCOMPARE(chooser.boxes.shown.size(), 1);
  const QString message = chooser.boxes.shown.front();
  // Only the start and end of the message are fixed: the full path first and the system's reason
  // last. The wording between them may change without breaking the test.
  QVERIFY2(message.startsWith(text(a_ / "b.bin")), qPrintable(message));
  QVERIFY2(message.endsWith(reason(std::errc::no_such_file_or_directory)), qPrintable(message));
  // The earlier pick of A.dat must be dropped as well. If it stayed, Command1 would close the
  // dialog with a file other than the one last clicked.
  QVERIFY(chooser.state.jpName.empty());
  QVERIFY(chooser.child<QLineEdit>("Text1")->text().isEmpty());

  // With nothing picked the dialog does not close, by button or double-click.
  chooser.click("Command1");
  chooser.doubleClickFile("b.bin");
  QVERIFY(chooser.dialog->isVisible());
  QVERIFY(chooser.state.jpName.empty());
  QCOMPARE(fs::current_path(), a_);
}

void Form2Test::unopenableFolderKeepsPreviousFolder_data() {
  QTest::addColumn<bool>("replaceByFile");
  // The code travels as an int, a type Qt Test can already store in a column, and is turned back
  // into std::errc where it is used.
  QTest::addColumn<int>("errorCode");
  QTest::newRow("vanished") << false << int(std::errc::no_such_file_or_directory);
  QTest::newRow("replaced by a file") << true << int(std::errc::not_a_directory);
}

void Form2Test::unopenableFolderKeepsPreviousFolder() {
  QFETCH(bool, replaceByFile);
  QFETCH(int, errorCode);
  Chooser chooser;
  chooser.open();
  // Removed only after the dialog has listed it, so the entry is still in Dir1 to be opened. In
  // the second row a file takes over the same path, which changes the reason from a missing entry
  // to one that is not a folder.
  fs::remove_all(sub_);
  if (replaceByFile) writeFile(sub_, 1);

  chooser.openDir(sub_);
  QCOMPARE(chooser.boxes.shown.size(), 1);
  const QString message = chooser.boxes.shown.front();
  QVERIFY2(message.startsWith(text(sub_)), qPrintable(message));
  QVERIFY2(message.endsWith(reason(std::errc(errorCode))), qPrintable(message));
  QCOMPARE(chooser.dialog->folder(), a_);
  QCOMPARE(chooser.files(), (QStringList{"A.dat", "b.bin"}));
  // The double-click moved the highlight to the entry that failed, so the dialog has to bring it
  // back to the folder that is still open.
  QCOMPARE(chooser.child<QTreeWidget>("Dir1")->currentItem(), chooser.dirEntry(a_));
  chooser.click("Command2");
  QCOMPARE(chooser.boxes.asked.last(), "抽出先を" + text(a_) + "に設定します。");
}

void Form2Test::driveChoiceOpensVolumeAndSurvivesLostVolume() {
#ifndef __linux__
  QSKIP("mounts a tmpfs volume, which needs Linux");
#else
  // A volume the drive list would not offer (a tmpfs outside the user's
  // places) is offered while it holds the current folder.
  const fs::path volume = base_ / "vol";
  mabrel::testing::TinyDisk mount(volume, "1m");
  // Mounting may be refused, for example for lack of rights, and the test is then skipped with the
  // reason instead of failing.
  if (!mount.mounted()) QSKIP(mount.reason().c_str());
  // A folder below the mount point, so that the volume's own folder and the current folder differ
  // and the test can tell which one a drive choice opens.
  const fs::path inner = volume / "in";
  fs::create_directory(inner);
  writeFile(inner / "on-volume.bin", 1);
  fs::current_path(inner);

  Chooser chooser;
  chooser.open();
  QCOMPARE(chooser.dialog->folder(), inner);
  auto* drives = chooser.child<QComboBox>("Drive1");
  const int home = drives->currentIndex();
  // Each drive entry carries its folder as text in its item data, which is what findData searches
  // on the next line; it returns -1 if there is no such entry.
  QCOMPARE(drives->itemData(home).toString(), text(volume));
  const int root = drives->findData(text(fs::path("/")));
  QVERIFY(root >= 0);
  QVERIFY(root != home);

  // Another drive opens at its own folder; the current folder's drive at the
  // current folder, wherever Dir1 was before.
  drives->setCurrentIndex(root);
  QCOMPARE(chooser.dialog->folder(), fs::path("/"));
  drives->setCurrentIndex(home);
  QCOMPARE(chooser.dialog->folder(), inner);
  QCOMPARE(chooser.files(), QStringList{"on-volume.bin"});
  // Moving within the volume keeps the drive selected, while going to "/" in Dir1 must switch
  // Drive1 too, so the two controls agree in both directions.
  chooser.openDir(volume);
  QCOMPARE(drives->currentIndex(), home);
  chooser.openDir(fs::path("/"));
  QCOMPARE(drives->currentIndex(), root);

  // A volume that went away is reported; the dialog stays where it was.
  mount.unmount();
  // Unmounting leaves the empty mount point behind, which would still open as an ordinary folder.
  // Removing it makes the path really missing.
  fs::remove(volume);
  drives->setCurrentIndex(home);
  QCOMPARE(chooser.boxes.shown.size(), 1);
  QVERIFY2(chooser.boxes.shown.front().startsWith(text(volume)),
           qPrintable(chooser.boxes.shown.front()));
  QCOMPARE(chooser.dialog->folder(), fs::path("/"));
  // The choice had already moved the box to the lost volume, so it must be set back to the drive
  // of the folder that is still open.
  QCOMPARE(drives->currentIndex(), root);
#endif
}

void Form2Test::qtMessageBoxesAnswer_data() {
  QTest::addColumn<bool>("pressOk");
  QTest::newRow("OK") << true;
  QTest::newRow("Cancel") << false;
}

void Form2Test::qtMessageBoxesAnswer() {
  QFETCH(bool, pressOk);
  // Sets the name that the box is expected to show as its title, checked at the end.
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Mabrel"));
  mabrel::QtMessageBoxes boxes;
  QString title;
  QString shownText;
  // confirm() does not return until the box is answered, so the press is queued beforehand and
  // runs inside the box's own event loop. Capturing locals by reference works because confirm()
  // returns only after that press.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QTEST_ASSERT(box);
    title = box->windowTitle();
    shownText = box->text();
    QTest::mouseClick(box->button(pressOk ? QMessageBox::Ok : QMessageBox::Cancel), Qt::LeftButton);
  });
  QCOMPARE(boxes.confirm(QStringLiteral("抽出先を/に設定します。")), pressOk);
  QCOMPARE(title, QString("Mabrel"));
  QCOMPARE(shownText, QString("抽出先を/に設定します。"));
}

// Supplies main() with the QApplication that widgets need. The include after it brings in the
// generated meta-object code, which has to be compiled here because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_MAIN(Form2Test)
#include "form2_test.moc"
