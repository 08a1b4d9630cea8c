#include "ui/form2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>

#include <string>
#include <system_error>
#include <vector>

#include "platform/path_text.h"
#include "settings/choice_state.h"
#include "ui/drive_list.h"
#include "ui/folder_listing.h"
#include "ui/message_boxes.h"
#include "ui/size_text.h"
#include "ui/small_check_box.h"
#include "ui/twips.h"
#include "ui/window_font.h"

namespace mabrel {

namespace fs = std::filesystem;

namespace {

constexpr int kPathRole = Qt::UserRole;

constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint |
                                         Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

template <typename Widget>
Widget* control(QWidget* parent, const char* name, const QRect& place) {
  auto* widget = new Widget(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(place);
  return widget;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, const QRect& place) {
  auto* widget = control<QPushButton>(parent, name, place);
  widget->setText(text);
  // Enter in the folder list opens a folder; it must not also press a button.
  widget->setAutoDefault(false);
  return widget;
}

}  // namespace

Form2::Form2(ChoiceState& state, MessageBoxes& boxes, QWidget* parent)
    : QDialog(parent, kDialogFlags), state_(state), boxes_(boxes) {
  setWindowTitle(QStringLiteral("抽出 or 抽出先の設定"));
  setFixedSize(twipsSize(5655, 3510));
  move(pixels(900), pixels(1185));
  setFont(windowFont());
  buildControls();

  std::error_code error;
  fs::path start = fs::current_path(error);
  start = error ? fs::path(std::string(1, kSeparator)) : normalFolder(start);
  fillDrive1(start);
  if (!setDir1Path(start, false)) setDir1Path(volumeRootOf(start), false);

  connect(Drive1, &QComboBox::currentIndexChanged, this, [this] { Drive1_Change(); });
  connect(Dir1, &QTreeWidget::itemActivated, this, &Form2::openDir1Item);
  // Like a file list box, File1 raises its click whenever its selection moves,
  // by mouse or by keyboard (arrows, Home, End, typing a name), so that Text1
  // always names the highlighted file and the run takes that one.
  connect(File1, &QListWidget::itemSelectionChanged, this, [this] {
    ++selectionMoves_;
    const QList<QListWidgetItem*> selected = File1->selectedItems();
    if (!selected.isEmpty()) File1_Click(selected.front());
  });
  // A click on the file already highlighted moves nothing, yet is a click.
  connect(File1, &QListWidget::itemPressed, this, [this](QListWidgetItem* item) {
    if (selectionMoves_ == movesBeforePress_ && item->isSelected()) File1_Click(item);
  });
  File1->viewport()->installEventFilter(this);
  connect(File1, &QListWidget::itemDoubleClicked, this, [this] { File1_DblClick(); });
  // Enter in File1 is a double-click and in Dir1 opens the folder; anywhere
  // else the dialog hands it to its default button, Command1.
  File1->installEventFilter(this);
  Dir1->installEventFilter(this);
  // toggled also fires when the dialog sets a box itself, which ncFlg guards.
  connect(Check1, &QCheckBox::toggled, this, &Form2::Check1_Click);
  connect(Check2, &QCheckBox::toggled, this, &Form2::Check2_Click);
  connect(Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
  connect(Command2, &QPushButton::clicked, this, &Form2::Command2_Click);
  connect(Command3, &QPushButton::clicked, this, &Form2::Command3_Click);

  Form_Load();
}

void Form2::buildControls() {
  Drive1 = control<QComboBox>(this, "Drive1", twipsRect(120, 120, 2775, 300));
  Dir1 = control<QTreeWidget>(this, "Dir1", twipsRect(120, 480, 2775, 1980));
  Dir1->setHeaderHidden(true);
  Dir1->setRootIsDecorated(false);
  Dir1->setItemsExpandable(false);
  Dir1->setIndentation(pixels(150));
  // Every entry stays expanded, so the expand arrows would only mislead.
  Dir1->setStyleSheet(QStringLiteral("QTreeView::branch { image: none; }"));
  File1 = control<QListWidget>(this, "File1", twipsRect(3000, 120, 2535, 2970));
  // One face and one row height for every name; it also spares the list from
  // measuring each row of a large folder.
  File1->setUniformItemSizes(true);
  Command2 = button(this, "Command2", QStringLiteral("抽出先を上記ﾌｫﾙﾀﾞにする"),
                    twipsRect(120, 2520, 2220, 310));
  Command3 = button(this, "Command3", QStringLiteral("確認"), twipsRect(2400, 2520, 495, 310));
  // The check boxes are narrower than their captions, which therefore stay
  // hidden; the labels beside them say what they mean.
  Check1 = control<SmallCheckBox>(this, "Check1", twipsRect(120, 2880, 135, 180));
  Check1->setText(QStringLiteral("Check1"));
  auto* label3 = control<QLabel>(this, "Label3", twipsRect(285, 2880, 1215, 255));
  label3->setText(QStringLiteral("書庫と同じ場所"));
  Check2 = control<SmallCheckBox>(this, "Check2", twipsRect(1560, 2880, 135, 180));
  Check2->setText(QStringLiteral("Check2"));
  auto* label2 = control<QLabel>(this, "Label2", twipsRect(1720, 2880, 1215, 255));
  label2->setText(QStringLiteral("ﾌｫﾙﾀﾞ自動生成"));
  Text1 = control<QLineEdit>(this, "Text1", twipsRect(120, 3120, 4695, 270));
  Text1->setReadOnly(true);
  Command1 = button(this, "Command1", QStringLiteral("抽出"), twipsRect(4920, 3120, 615, 290));
  Command1->setDefault(true);
}

void Form2::fillDrive1(const fs::path& current) {
  const QSignalBlocker quiet(Drive1);
  drives_ = driveList(current);
  for (const fs::path& drive : drives_) {
    Drive1->addItem(QDir::toNativeSeparators(pathText(drive)), pathText(drive));
  }
}

fs::path Form2::driveAt(int index) const {
  return index >= 0 && std::size_t(index) < drives_.size() ? drives_[std::size_t(index)]
                                                           : fs::path();
}

void Form2::showDriveOf(const fs::path& folder) {
  const QSignalBlocker quiet(Drive1);
  std::size_t index = driveHolding(drives_, folder);
  if (index == drives_.size()) {
    // A volume the list left out (mounted since, say): list it in order.
    const fs::path root = volumeRootOf(folder);
    index = 0;
    while (index < drives_.size() && drives_[index] < root) ++index;
    drives_.insert(drives_.begin() + std::ptrdiff_t(index), root);
    Drive1->insertItem(int(index), QDir::toNativeSeparators(pathText(root)), pathText(root));
  }
  Drive1->setCurrentIndex(int(index));
}

bool Form2::setDir1Path(const fs::path& folder, bool report) {
  FolderListing listing;
  std::error_code error;
  if (!readFolder(folder, listing, error)) {
    if (report) boxes_.information(cannotOpenText(folder, error));
    return false;
  }
  folder_ = folder;
  fillDir1(listing.folders);
  showDriveOf(folder_);
  Dir1_Change(listing.files);
  return true;
}

void Form2::fillDir1(const std::vector<FolderEntry>& subfolders) {
  // The open folder's ancestors, each inside the one before, from the root
  // down; then the open folder's subfolders inside it.
  std::vector<fs::path> chain{folder_};
  while (chain.back().has_relative_path()) chain.push_back(chain.back().parent_path());

  Dir1->clear();
  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  QTreeWidgetItem* parent = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const QString text = it->has_relative_path() ? shownName(it->filename())
                                                 : QDir::toNativeSeparators(pathText(*it));
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(Dir1);
    item->setText(0, text);
    item->setIcon(0, open);
    item->setData(0, kPathRole, QVariant::fromValue(*it));
    parent = item;
  }
  openItem_ = parent;
  for (const FolderEntry& entry : subfolders) {
    auto* item = new QTreeWidgetItem(openItem_);
    item->setText(0, entry.shown);
    item->setIcon(0, closed);
    item->setData(0, kPathRole, QVariant::fromValue(folder_ / entry.name));
  }
  Dir1->expandAll();
  Dir1->setCurrentItem(openItem_);
  Dir1->scrollToItem(openItem_);
}

void Form2::openDir1Item(QTreeWidgetItem* item) {
  if (!item) return;
  if (!setDir1Path(item->data(0, kPathRole).value<fs::path>(), true)) {
    Dir1->setCurrentItem(openItem_);
  }
}

bool Form2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == File1->viewport() && event->type() == QEvent::MouseButtonPress) {
    movesBeforePress_ = selectionMoves_;
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == File1) {
        File1_DblClick();
        return true;
      }
      if (watched == Dir1) {
        openDir1Item(Dir1->currentItem());
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void Form2::Form_Load() {
  ncFlg = 1;
  Check1->setChecked(state_.tPath.empty());
  Check2->setChecked(!state_.aDir.empty());
  ncFlg = 0;
}

void Form2::Drive1_Change() {
  // A drive's current folder is the process's current folder when that lies
  // in it (and in no entry below it), else the drive's own folder.
  const int index = Drive1->currentIndex();
  const fs::path drive = driveAt(index);
  std::error_code error;
  const fs::path current = normalFolder(fs::current_path(error));
  const bool holdsCurrent = !error && driveHolding(drives_, current) == std::size_t(index);
  const fs::path target = holdsCurrent ? current : drive;
  if (!setDir1Path(target, true)) showDriveOf(folder_);
}

void Form2::Dir1_Change(const std::vector<FolderEntry>& files) {
  File1->clear();
  fileNames_.clear();
  QStringList shown;
  shown.reserve(qsizetype(files.size()));
  fileNames_.reserve(files.size());
  for (const FolderEntry& entry : files) {
    shown << entry.shown;
    fileNames_.push_back(entry.name);
  }
  File1->addItems(shown);
}

void Form2::File1_Click(QListWidgetItem* item) {
  const int row = File1->row(item);
  if (row < 0 || std::size_t(row) >= fileNames_.size()) return;
  const fs::path& entry = fileNames_[std::size_t(row)];
  const std::string name = fromPath(entry);
  const fs::path file = folder_ / entry;
  std::error_code error;
  const std::uintmax_t length = fs::file_size(file, error);
  if (error) {
    // The file went away (or changed into something else) since the list was
    // read: nothing is picked, and the user may choose again.
    state_.jpName.clear();
    Text1->clear();
    File1->clearSelection();
    boxes_.information(cannotOpenText(file, error));
    return;
  }
  state_.jpPath = withSeparator(fromPath(folder_));
  state_.jpName = name;
  state_.aDir = Check2->isChecked() ? "1" : "";
  Text1->setText(item->text() + QString::fromStdString(sizeText(length)));
}

void Form2::File1_DblClick() {
  // The click that came first has made the choice; when it could not, the
  // dialog stays open like Command1 does.
  Command1_Click();
}

void Form2::Check1_Click() {
  if (ncFlg == 1) return;
  if (Check1->isChecked()) {
    state_.tPath.clear();
    return;
  }
  // Only Command2 may clear the box: undo the user's click.
  ncFlg = 1;
  Check1->setChecked(true);
  ncFlg = 0;
}

void Form2::Check2_Click() {
  if (ncFlg == 1) return;
  state_.aDir = Check2->isChecked() ? "1" : "";
}

void Form2::Command1_Click() {
  if (Text1->text().isEmpty()) return;
  accept();
}

void Form2::Command2_Click() {
  const bool answer = boxes_.confirm(QStringLiteral("抽出先を") + pathText(folder_) +
                                     QStringLiteral("に設定します。"));
  if (!answer) return;
  state_.tPath = withSeparator(fromPath(folder_));
  // A destination the settings named but that was missing is no longer
  // the user's choice.
  state_.keptPath.clear();
  ncFlg = 1;
  Check1->setChecked(false);
  ncFlg = 0;
}

void Form2::Command3_Click() {
  if (state_.tPath.empty()) {
    boxes_.information(QStringLiteral("抽出先は、書庫と同じ場所に設定されています。"));
  } else {
    boxes_.information(QStringLiteral("抽出先は、") + QString::fromStdString(state_.tPath) +
                       QStringLiteral("に設定されています。"));
  }
}

void Form2::done(int result) {
  Form_QueryUnload(result == QDialog::Accepted ? UnloadMode::ByCode : UnloadMode::CloseBox);
  QDialog::done(result);
}

void Form2::Form_QueryUnload(UnloadMode mode) {
  if (mode == UnloadMode::CloseBox) {
    state_.jpName.clear();
    return;
  }
  // The next dialog starts where this one was. Should the folder have gone
  // meanwhile, the current folder simply stays as it was.
  std::error_code ignored;
  fs::current_path(folder_, ignored);
}

}  // namespace mabrel
