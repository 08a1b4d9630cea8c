// Form2: the modal dialog "抽出 or 抽出先の設定" in which the user picks the
// source file of an extraction run and sets its destination.
//
// The main window creates a Form2 on the stack each time a run asks for a
// source, calls exec(), and reads the outcome from its ChoiceState: the dialog
// it. Closing through the close box (or Escape) empties jpName, which the run
// takes as a cancel; closing through "抽出" or a double-click on a file makes
// the listed folder the process's current folder, where the next Form2 starts.
//
// Keyboard: moving the highlight in File1 picks the file as a click does; Enter
// in File1 is a double-click, Enter in Dir1 opens the highlighted folder, and
// Enter anywhere else presses "抽出".
//
// The child widgets carry their control names as objectName ("Drive1", "Dir1",
// "File1", "Command1", "Command2", "Command3", "Check1", "Check2", "Text1",
// "Label2", "Label3"), so that callers and tests can find them with findChild.
#pragma once

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace mabrel {

struct ChoiceState;
struct FolderEntry;
class MessageBoxes;

class Form2 : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog on the process's current folder and sets the check boxes
  // from state. state and boxes are borrowed and must outlive the dialog;
  // parent, when given, keeps the dialog out of the task bar.
  Form2(ChoiceState& state, MessageBoxes& boxes, QWidget* parent = nullptr);

  // The folder open in Dir1, which File1 lists and Command2 offers.
  const std::filesystem::path& folder() const { return folder_; }

  // Closes the dialog. Accepted is the dialog closing itself (Command1, a
  // double-click on a file); every other result counts as the close box.
  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class UnloadMode { CloseBox = 0, ByCode = 1 };

  void Form_Load();
  void Drive1_Change();
  void Dir1_Change(const std::vector<FolderEntry>& files);
  void File1_Click(QListWidgetItem* item);
  void File1_DblClick();
  void Check1_Click();
  void Check2_Click();
  void Command1_Click();
  void Command2_Click();
  void Command3_Click();
  void Form_QueryUnload(UnloadMode mode);

  void buildControls();
  // Lists the drives, with the one holding current among them.
  void fillDrive1(const std::filesystem::path& current);
  // Opens item's folder in Dir1 (a double-click or Enter on it).
  void openDir1Item(QTreeWidgetItem* item);
  // Opens folder in Dir1 and lists it in File1. When it cannot be read, reports
  // it (if report is set), changes nothing and returns false.
  bool setDir1Path(const std::filesystem::path& folder, bool report);
  void fillDir1(const std::vector<FolderEntry>& subfolders);
  // Selects the Drive1 entry holding folder without running Drive1_Change.
  void showDriveOf(const std::filesystem::path& folder);
  std::filesystem::path driveAt(int index) const;

  ChoiceState& state_;
  MessageBoxes& boxes_;

  // 1 while the dialog itself sets a check box, so that the box's click
  // handler leaves the change alone.
  std::int16_t ncFlg = 0;
  // The folder open in Dir1 and listed in File1; they always agree because a
  // folder that cannot be listed is never opened.
  std::filesystem::path folder_;
  // Dir1's entry of folder_.
  QTreeWidgetItem* openItem_ = nullptr;
  // The folder of each of Drive1's entries.
  std::vector<std::filesystem::path> drives_;
  // How often File1's selection has moved, and how often it had when the
  // mouse was last pressed on it: a press that moves nothing is a click on
  // the highlighted file.
  std::uint64_t selectionMoves_ = 0;
  std::uint64_t movesBeforePress_ = 0;
  // The exact name of each of File1's rows, which shows it decoded.
  std::vector<std::filesystem::path> fileNames_;

  QComboBox* Drive1 = nullptr;
  QTreeWidget* Dir1 = nullptr;
  QListWidget* File1 = nullptr;
  QPushButton* Command1 = nullptr;
  QPushButton* Command2 = nullptr;
  QPushButton* Command3 = nullptr;
  QCheckBox* Check1 = nullptr;
  QCheckBox* Check2 = nullptr;
  QLineEdit* Text1 = nullptr;
};

}  // namespace mabrel
