// What mabrel-extract needs from the platform before it starts: its
// arguments as UTF-8, a console that shows UTF-8, and whether standard error
// is a terminal.
#pragma once

#include <string>
#include <vector>

namespace mabrel {

// The arguments after the program's name, as UTF-8 (on Windows read again
// from the wide command line, since argv there is in the ANSI code page).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Makes the console show the UTF-8 the program writes (Windows; elsewhere
// the terminal already does).
void prepareConsole();

bool standardErrorIsTerminal();

}  // namespace mabrel
