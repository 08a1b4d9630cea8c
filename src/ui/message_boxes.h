// MessageBoxes: the modal message boxes the windows show to the user.
//
// The main window and the chooser dialog talk to the user through this small
// interface rather than calling QMessageBox themselves, so that tests can
// answer the boxes without a person at the screen. QtMessageBoxes is the real
// implementation; tests substitute a recording fake.
#pragma once

#include <QString>

class QWidget;

namespace mabrel {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows text with an OK button; returns when the user has dismissed it.
  virtual void information(const QString& text) = 0;
  // Shows text with OK and Cancel buttons; true when the user chose OK.
  virtual bool confirm(const QString& text) = 0;
};

// Shows QMessageBox boxes titled with the application's display name, without
// an icon, modal to the parent window.
class QtMessageBoxes : public MessageBoxes {
 public:
  // parent may be null; when given it must outlive every call.
  explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}

  void information(const QString& text) override;
  bool confirm(const QString& text) override;

 private:
  QWidget* parent_;
};

}  // namespace mabrel
