// The program Mabrel as a whole: what main() sets up around the main window.
//
// Kept apart from main.cpp so that tests can check the application's names and
// its icon without starting the program.
#pragma once

#include <QIcon>

class QApplication;

namespace mabrel {

// The program's icon, 32 x 32 and 16 x 16, from the compiled-in resources.
QIcon programIcon();

// Names the application "Mabrel" (the title of its message boxes), gives
// every window the program's icon and installs Qt's Japanese translation.
void setUpApplication(QApplication& app);

// Creates the main window, runs its Form_Load, shows it and runs the event
// loop. Returns the exit status; the window normally ends the process itself
// when it closes.
int runProgram(QApplication& app);

}  // namespace mabrel
