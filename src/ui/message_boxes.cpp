// The QMessageBox implementation of MessageBoxes.
#include "ui/message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace mabrel {

namespace {

int showBox(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), text, buttons,
                  parent);
  // The first button is the default, so Enter confirms as it does elsewhere on
  // the desktop; Escape maps to Cancel when there is one.
  box.setDefaultButton(QMessageBox::Ok);
  return box.exec();
}

}  // namespace

void QtMessageBoxes::information(const QString& text) { showBox(parent_, text, QMessageBox::Ok); }

bool QtMessageBoxes::confirm(const QString& text) {
  return showBox(parent_, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

}  // namespace mabrel
