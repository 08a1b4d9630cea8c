// The real tools the layers' fixtures are made with (sqlite3, mkfs.vfat,
// mcopy, mkfs.ext4, sfdisk), run through the shell from the tests, and the
// printing of what a layer yielded for a failing comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "testing/layer_harness.h"

namespace mabrel::fixtures {

// `text` quoted for a POSIX shell.
inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + shellQuoted(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` through the shell; what it printed is the failure's message.
inline ::testing::AssertionResult runTool(const std::string& command) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("mabrel-tool-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "-" + std::to_string(std::rand()) + ".log");
  const int status = std::system((command + " >" + shellQuoted(log.string()) + " 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream said;
  said << in.rdbuf();
  in.close();
  std::filesystem::remove(log);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << " failed: " << said.str();
}

}  // namespace mabrel::fixtures

namespace testing_support {
inline std::ostream& operator<<(std::ostream& out, const Yielded& y) {
  return out << "{'" << y.name << "', " << y.bytes.size() << " bytes, size " << y.size << "}";
}
}  // namespace testing_support

namespace mabrel {
inline std::ostream& operator<<(std::ostream& out, const Note& n) {
  return out << "{kind " << static_cast<int>(n.kind) << ", '" << n.member << "', " << n.offset
             << ", " << n.count << ", '" << n.reason << "'}";
}
}  // namespace mabrel
