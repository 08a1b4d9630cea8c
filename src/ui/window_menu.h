// WindowMenu: the main window's context menu.
//
// Opened with the right mouse button anywhere on the window, with the Menu key
// or with Shift+F10, it offers:
//
// - "すべての種類の JPEG を探す", a check item: while on, the window's runs use
//   the full rule (Form1::setAnyJpeg): the segment walk, which finds pictures
//   of every kind, inside the archives and compressed streams in the source
//   too, with every picture decoded before it is written, as mabrel-extract
//   --archives --verify does; where the build has neither libarchive nor
//   TurboJPEG, what of it is built, down to the walk alone. The final message
//   then tells what the rule left out before the destination (window_run.h).
//   Off at first. The choice is kept for the next start in a file of its own
//   beside Mabrel.ini, kRuleFileName, written only when the item is toggled,
//   so Mabrel.ini and its format stay as they are. It is found, trusted and
//   replaced as Mabrel.ini is (settings/kept_file.h): never through a link,
//   never waiting on a pipe, never another user's.
// - "作成先を開く": opens the last run's destination folder in the file
//   manager; disabled until a run has written somewhere.
//
// The menu is a child of the window and opens without a nested event loop, so
// a run going on meanwhile carries on.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <string>

#include "settings/kept_file.h"

class QAction;
class QMenu;
class QPoint;

namespace mabrel {

class Form1;

class WindowMenu : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kRuleFileName = "MabrelRule.ini";
  // The whole of the rule file when the item is on; anything else reads as off.
  static constexpr const char* kAnyJpegLine = "AnyJpeg=1";

  // Opens a folder's URL in the file manager; false when it could not.
  using Opener = std::function<bool(const QUrl&)>;

  // Attaches the menu to `form`, which owns it.
  explicit WindowMenu(Form1& form);

  // Reads the kept choice from the rule file in `folders` (the start folder,
  // then the user's settings folder) and remembers them for saving it.
  // Returns what was found; anything but a file that reads kAnyJpegLine is
  // off.
  KeptRead::Found loadChoice(const KeptFolders& folders);

  // The rule file last read or written.
  const std::string& ruleFile() const { return ruleFile_; }

  // For tests: what "作成先を開く" calls. Default: QDesktopServices::openUrl.
  void setOpener(Opener opener) { opener_ = std::move(opener); }

  QMenu& menu() { return *menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void popUp(const QPoint& globalPosition);
  void popUpFromKeyboard();
  void anyJpegToggled(bool on);
  void openDestination();

  Form1& form_;
  QMenu* menu_ = nullptr;
  QAction* anyJpeg_ = nullptr;
  QAction* openDestination_ = nullptr;
  KeptFolders folders_;
  bool loaded_ = false;
  std::string ruleFile_;
  Opener opener_;
};

}  // namespace mabrel
