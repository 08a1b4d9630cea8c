// The program Mabrel as a whole: what main() sets up around the main window.
//
// Kept apart from main.cpp so that tests can check the application's names and
// its icon without starting the program.
#pragma once

#include <QIcon>
#include <QStringList>

class QApplication;

namespace mabrel {

// The program's icon, 32 x 32 and 16 x 16, from the compiled-in resources.
QIcon programIcon();

// Names the application "Mabrel" (the title of its message boxes), gives
// every window the program's icon and installs Qt's Japanese translation.
void setUpApplication(QApplication& app);

// How long a second start with files waits for the running copy to take
// them (it may be starting up itself).
inline constexpr int kHandoffWaitMs = 10'000;

// The option the desktop entry starts the program with, before any file:
// the settings files are kept in the user's settings folder
// (settings/kept_file.h) rather than in the current folder, which a launcher
// sets to the home folder or to the folder of the file opened. Without it,
// the current folder keeps them, as always.
inline constexpr char kUserSettingsOption[] = "--user-settings";

// Creates the main window, runs its Form_Load, shows it and runs the event
// loop; the files named on the command line (`arguments`, after the
// program's name, as carriedArguments gives them, and after
// kUserSettingsOption when it comes first) then run as if dropped on the
// window. A second start hands its files to the copy that runs and ends with
// status 0, as one without files does. Returns the exit status; the window
// normally ends the process itself when it closes.
int runProgram(QApplication& app, QStringList arguments);

}  // namespace mabrel
