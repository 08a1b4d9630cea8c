// Mabrel: the desktop program. Everything happens in the main window.
#include <QApplication>

#include "app/program.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  mabrel::setUpApplication(app);
  return mabrel::runProgram(app);
}
