// Environment variables a Qt test changes, given back as they were (set to
// their old value, or unset) when the object goes.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <utility>
#include <vector>

namespace mabrel::testing {

class SavedEnvironment {
 public:
  // `names`: a range of the variables' names (const char*), which must
  // outlive the object.
  template <typename Names>
  explicit SavedEnvironment(const Names& names) {
    for (const char* name : names) saved_.emplace_back(name, qgetenv(name));
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

}  // namespace mabrel::testing
