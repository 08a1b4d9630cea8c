// mabrel-extract as a function: parses the arguments, runs the extraction
// for each source in turn with a console host, and returns the exit status.
// main() only supplies the arguments and the standard streams, so tests run
// the whole command in-process.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_options.h"

namespace mabrel {

// Exit statuses.
inline constexpr int kExitSuccess = 0;  // every source ran
inline constexpr int kExitFailure = 1;  // some source failed (a full disk included), or `out` did
inline constexpr int kExitUsage = 2;    // the command line is wrong

// Why writing to `out` failed, asked once it has.
using OutputError = std::function<std::error_code()>;

// `args` are the arguments after the program's name, UTF-8. Pictures found
// go where the options say; listings, summaries and help go to `out`,
// failures and the progress bar to `err`. `errIsTerminal` allows the bar.
// When `out` could not be written, that is said on `err` with the reason
// `outError` gives (without it, an input/output error) and the status is
// kExitFailure. --help is in `helpLanguage`.
int runExtractCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      bool errIsTerminal, const OutputError& outError = {},
                      HelpLanguage helpLanguage = HelpLanguage::English);

}  // namespace mabrel
