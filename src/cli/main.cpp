// mabrel-extract: the extraction run from the command line.
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_platform.h"
#include "cli/extract_command.h"
#include "platform/user_language.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = mabrel::utf8Arguments(argc, argv);
  // Looked at before anything is written: the streams' text depends on it.
  const bool keepUtf8 = mabrel::parseCommandLine(args).options.utf8;
  mabrel::StandardOutputBuffer outputBuffer(1, keepUtf8);
  mabrel::StandardOutputBuffer errorBuffer(2, keepUtf8);
  std::ostream out(&outputBuffer);
  std::ostream err(&errorBuffer);
  return mabrel::runExtractCommand(
      args, out, err, mabrel::standardErrorIsTerminal(),
      [&outputBuffer] { return outputBuffer.error(); },
      mabrel::userLanguageIsJapanese() ? mabrel::HelpLanguage::Japanese
                                       : mabrel::HelpLanguage::English);
}
