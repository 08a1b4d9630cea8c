#include "ui/window_menu.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QMenu>
#include <QShortcut>

#include <filesystem>

#include "platform/path_text.h"
#include "platform/system_reason.h"
#include "ui/folder_listing.h"
#include "ui/form1.h"
#include "ui/name_text.h"

namespace mabrel {

WindowMenu::WindowMenu(Form1& form)
    : QObject(&form),
      form_(form),
      opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
  setObjectName(QStringLiteral("WindowMenu"));
  menu_ = new QMenu(&form);
  menu_->setObjectName(QStringLiteral("WindowContextMenu"));
  anyJpeg_ = menu_->addAction(QStringLiteral("すべての種類の JPEG を探す"));
  anyJpeg_->setObjectName(QStringLiteral("AnyJpegAction"));
  anyJpeg_->setCheckable(true);
  openDestination_ = menu_->addAction(QStringLiteral("作成先を開く"));
  openDestination_->setObjectName(QStringLiteral("OpenDestinationAction"));
  openDestination_->setEnabled(false);
  connect(anyJpeg_, &QAction::toggled, this, &WindowMenu::anyJpegToggled);
  connect(openDestination_, &QAction::triggered, this, &WindowMenu::openDestination);
  connect(&form, &Form1::runEnded, this,
          [this] { openDestination_->setEnabled(!form_.lastDestination().empty()); });

  // The right button reaches the window as a context-menu event from
  // whichever control it was meant for, since none of the controls has a
  // menu of its own. The Menu key and Shift+F10 are taken as shortcuts: not
  // every platform makes a context-menu event of them.
  form.installEventFilter(this);
  for (const QKeySequence& keys :
       {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
    auto* shortcut = new QShortcut(keys, &form);
    connect(shortcut, &QShortcut::activated, this, &WindowMenu::popUpFromKeyboard);
  }
}

KeptRead::Found WindowMenu::loadChoice(const KeptFolders& folders) {
  folders_ = folders;
  loaded_ = true;
  // More than the line is no file of ours.
  const KeptRead read = readKept(kRuleFileName, folders_, 64);
  ruleFile_ = read.file;
  const bool on = read.found == KeptRead::Found::Read &&
                  QByteArray::fromStdString(read.bytes).trimmed() == kAnyJpegLine;
  // Quietly: loading is no change of the user's to save.
  const QSignalBlocker quiet(anyJpeg_);
  anyJpeg_->setChecked(on);
  form_.setAnyJpeg(on);
  return read.found;
}

bool WindowMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &form_ && event->type() == QEvent::ContextMenu) {
    auto* request = static_cast<QContextMenuEvent*>(event);
    if (request->reason() == QContextMenuEvent::Mouse) {
      popUp(request->globalPos());
    } else {
      popUpFromKeyboard();
    }
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void WindowMenu::popUp(const QPoint& globalPosition) { menu_->popup(globalPosition); }

void WindowMenu::popUpFromKeyboard() {
  // Below the control that has the focus, or at the window's corner.
  QWidget* focus = QApplication::focusWidget();
  if (focus && focus->window() == &form_) {
    popUp(focus->mapToGlobal(QPoint(0, focus->height())));
  } else {
    popUp(form_.mapToGlobal(QPoint(0, 0)));
  }
}

void WindowMenu::anyJpegToggled(bool on) {
  form_.setAnyJpeg(on);
  if (!loaded_) return;
  const std::string line = std::string(on ? kAnyJpegLine : "AnyJpeg=0") + "\n";
  try {
    const KeptWrite write = writeKept(kRuleFileName, folders_, line);
    ruleFile_ = write.file;
    if (!write.written) form_.message(ruleFile_ + " は他のユーザーのﾌｧｲﾙのため、保存しません。");
  } catch (const std::filesystem::filesystem_error& failure) {
    form_.message(fromPath(failure.path1()) + " に保存できません。" + systemReason(failure.code()));
  }
}

void WindowMenu::openDestination() {
  const std::string& folder = form_.lastDestination();
  if (folder.empty()) return;
  // By its bytes, which the file manager gets percent-encoded.
  const QUrl url = folderUrl(toPath(folder));
  if (!opener_(url)) {
    form_.message(folder + " を開けません。");
  }
}

}  // namespace mabrel
