// RunHost: what an extraction run needs from the window that started it.
//
// The run reaches its user interface only through these operations, so it
// needs no window system: the main window implements them with widgets, the
// command-line front end with a console, and tests with a recording fake.
#pragma once

#include <cstdint>
#include <string>

namespace mabrel {

class RunHost {
 public:
  virtual ~RunHost() = default;
  // Shows the source chooser modally and returns when it has closed.
  virtual void chooseSource() = 0;
  virtual void setCaption(const std::string& text) = 0;
  // Sets the status line.
  virtual void setStatus(const std::string& text) = 0;
  // Enables or disables the "load file" button.
  virtual void setLoadEnabled(bool enabled) = 0;
  // Shows text in a modal message box with an OK button; returns when dismissed.
  virtual void message(const std::string& text) = 0;
  virtual void beep() = 0;
  // Lets the window system handle pending events (repaints, clicks, closing).
  virtual void pumpEvents() = 0;
  virtual void setProgressRange(std::int64_t min, std::int64_t max) = 0;
  virtual void showProgress(std::int64_t value) = 0;
};

}  // namespace mabrel
