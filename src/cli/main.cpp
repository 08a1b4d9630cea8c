// mabrel-extract: the extraction run from the command line.
#include <iostream>

#include "cli/console_platform.h"
#include "cli/extract_command.h"

int main(int argc, char** argv) {
  mabrel::prepareConsole();
  return mabrel::runExtractCommand(mabrel::utf8Arguments(argc, argv), std::cout, std::cerr,
                                   mabrel::standardErrorIsTerminal());
}
