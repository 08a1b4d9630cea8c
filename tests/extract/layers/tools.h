// The real tools the layers' fixtures are made with (sqlite3, mkfs.vfat,
// mcopy, mkfs.ext4, sfdisk), run through the shell from the tests; a layer
// opened while its file is cut under it; and the printing of what a layer
// yielded for a failing comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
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

// Opens `path` with `layer` as openLayer does, but once the first inner
// stream has been read, cuts the file to `keep` bytes, as a card pulled out
// or a download still being written does under a run.
inline testing_support::LayerResult openCuttingAfterFirst(Layer& layer, const std::string& path,
                                                          std::uintmax_t keep) {
  struct Driver final : LayerInput, LayerContext, InnerVisitor {
    std::string path;
    std::uintmax_t keep;
    testing_support::LayerResult result;
    ByteStream& stream() override { throw std::logic_error("a layer of files asked for a stream"); }
    std::optional<std::string> file() override { return path; }
    std::int64_t size() const override { return -1; }
    bool unpacked(std::int64_t bytes) override {
      result.unpacked += bytes;
      return true;
    }
    void note(Note note) override { result.notes.push_back(std::move(note)); }
    void pump() override {}
    void inner(const std::string& name, ByteStream& bytes, std::int64_t size) override {
      std::string all;
      char block[65536];
      for (std::size_t got; (got = bytes.read(block, sizeof block)) > 0;) all.append(block, got);
      result.inner.push_back({name, all, -1, size});
      if (result.inner.size() == 1) std::filesystem::resize_file(path, keep);
    }
  } driver;
  driver.path = path;
  driver.keep = keep;
  layer.open(driver, driver, driver);
  return driver.result;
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
