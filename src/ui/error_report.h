// The program's standard error report: what the user sees when a failure is
// left that nothing handles, such as the settings file that cannot be written
// when the main window closes, or an unexpected failure out of a run.
//
// The report is one message box with the failure's number and description;
// after it the program ends with a failure status. The text is built here; the
// main window shows it through its MessageBoxes and ends the process with
// endProcess (or, in tests, with a step of its own).
#pragma once

#include <QString>

#include <exception>

namespace mabrel {

struct ErrorReport {
  int number = 0;
  QString description;
};

// The number and description of failure:
// - a std::filesystem::filesystem_error: its code's value; the system's reason
//   and, on the next line, the path concerned;
// - another std::system_error: its code's value and the system's reason;
// - std::bad_alloc: the number of "not enough memory" and its reason;
// - anything else: 0 and what() as given.
ErrorReport errorReportFor(const std::exception& failure);

// The message box text: the number on the first line, a blank line, then the
// description.
QString errorReportText(const ErrorReport& report);

// Ends the process at once with status, after flushing the standard streams.
// Nothing else runs: no destructors, no event loop, no window's close handling.
[[noreturn]] void endProcess(int status);

}  // namespace mabrel
