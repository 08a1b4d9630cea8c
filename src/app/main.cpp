// Mabrel: the desktop program. Everything happens in the main window.
#include <QApplication>

#include "app/program.h"
#include "ui/name_text.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  mabrel::setUpApplication(app);
  // Names by their bytes: Qt's own arguments replace what is not UTF-8.
  return mabrel::runProgram(app, mabrel::carriedArguments(argc, argv));
}
