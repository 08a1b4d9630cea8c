// mabrel-extract: the extraction run from the command line.
#include <iostream>
#include <ostream>

#include "cli/console_platform.h"
#include "cli/extract_command.h"
#include "platform/user_language.h"

int main(int argc, char** argv) {
  mabrel::prepareConsole();
  mabrel::StandardOutputBuffer outputBuffer;
  std::ostream out(&outputBuffer);
  return mabrel::runExtractCommand(
      mabrel::utf8Arguments(argc, argv), out, std::cerr, mabrel::standardErrorIsTerminal(),
      [&outputBuffer] { return outputBuffer.error(); },
      mabrel::userLanguageIsJapanese() ? mabrel::HelpLanguage::Japanese
                                       : mabrel::HelpLanguage::English);
}
