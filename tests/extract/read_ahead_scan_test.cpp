// ReadAheadScan against calling the rule directly: the same calls in the same
// order on the calling thread, for both scanning rules and for leads from one
// call up; a rule's failure raised after the calls that came before it; a
// host's exception stopping the rule.
#include "extract/read_ahead_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/jpeg_scanner.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

// Every call as a line, and whether each came on the thread that made the
// host.
class TranscriptHost : public ScanHost {
 public:
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    add("image " + std::to_string(number) + " " + std::to_string(start) + " " +
        std::to_string(length));
  }
  void progress(std::int64_t value) override { add("progress " + std::to_string(value)); }
  void pumpEvents() override { add("pump"); }
  void incompleteFound(std::int64_t start) override { add("incomplete " + std::to_string(start)); }

  std::vector<std::string> lines;
  bool allOnOwnThread = true;

 private:
  void add(std::string line) {
    allOnOwnThread = allOnOwnThread && std::this_thread::get_id() == owner_;
    lines.push_back(std::move(line));
  }
  std::thread::id owner_ = std::this_thread::get_id();
};

class ReadAheadScanTest : public ::testing::Test {
 protected:
  // Pictures the window's rule finds and pictures only the segment walk
  // finds, an incomplete one among them, over a few chunks of the window's
  // rule and many blocks of a small walk block.
  std::string writeSource() {
    std::string bytes = fixtures::randomBytes(1000, 1, true);
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      fixtures::PictureSpec recipe;
      recipe.entropyBytes = 20000 + seed * 3000;
      recipe.seed = seed;
      std::string picture = fixtures::makePicture(recipe);
      if (seed % 5 == 0) picture.resize(picture.size() / 2);  // cut: incomplete
      bytes += picture + fixtures::randomBytes(7000 + seed * 101, seed, true);
    }
    const fs::path path = dir.path() / "source.bin";
    fixtures::writeFile(path, bytes);
    return fromPath(path);
  }

  fixtures::TempDir dir;
};

TEST_F(ReadAheadScanTest, HostSeesTheDirectCallsForEveryLead) {
  const std::string path = writeSource();
  const auto length = static_cast<std::int64_t>(fs::file_size(toPath(path)));
  const JpegPatterns patterns = buildPatterns();
  struct Rule {
    const char* label;
    ReadAheadScan::Rule scan;
  };
  const Rule rules[] = {
      {"window rule", [&](ScanHost& h) { JpegScanner(patterns).scan(path, length, h); }},
      {"segment walk", [&](ScanHost& h) { AnyJpegScanner(4096).scan(path, length, h); }},
  };
  for (const Rule& rule : rules) {
    TranscriptHost direct;
    rule.scan(direct);
    ASSERT_GT(direct.lines.size(), 20u) << rule.label;
    for (const std::size_t lead :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, ReadAheadScan::kDefaultLead}) {
      TranscriptHost ahead;
      ReadAheadScan::run(rule.scan, ahead, lead);
      EXPECT_EQ(ahead.lines, direct.lines) << rule.label << ", lead " << lead;
      EXPECT_TRUE(ahead.allOnOwnThread) << rule.label << ", lead " << lead;
    }
  }
}

TEST(ReadAheadScan, RuleFailureComesAfterTheCallsBeforeIt) {
  const auto rule = [](ScanHost& h) {
    h.imageFound(1, 10, 20);
    h.progress(30);
    h.pumpEvents();
    throw std::system_error(std::make_error_code(std::errc::io_error), "source");
  };
  for (const std::size_t lead : {std::size_t{1}, std::size_t{64}}) {
    TranscriptHost host;
    try {
      ReadAheadScan::run(rule, host, lead);
      ADD_FAILURE() << "no failure, lead " << lead;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::io_error);
    }
    EXPECT_EQ(host.lines, (std::vector<std::string>{"image 1 10 20", "progress 30", "pump"}))
        << "lead " << lead;
  }
}

// The host stops listening at its third call (as the window does when it is
// closed during a run): the exception is the host's, and the rule, which
// would go on for ever, is stopped within the lead.
TEST(ReadAheadScan, HostExceptionStopsTheRule) {
  struct Closing : ScanHost {
    void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
    void progress(std::int64_t) override {
      if (++calls == 3) throw std::runtime_error("closed");
    }
    void pumpEvents() override {}
    int calls = 0;
  };
  std::atomic<std::int64_t> made{0};
  const auto endless = [&](ScanHost& h) {
    for (;;) {
      h.progress(made++);
    }
  };
  constexpr std::size_t kLead = 16;
  Closing host;
  EXPECT_THROW(ReadAheadScan::run(endless, host, kLead), std::runtime_error);
  EXPECT_EQ(host.calls, 3);
  EXPECT_LE(made.load(), static_cast<std::int64_t>(3 + 2 * kLead + 1));
}

TEST(ReadAheadScan, RuleWithoutCallsAndLeadZero) {
  TranscriptHost host;
  ReadAheadScan::run([](ScanHost&) {}, host, 1);
  EXPECT_TRUE(host.lines.empty());
  EXPECT_THROW(ReadAheadScan::run([](ScanHost&) {}, host, 0), std::invalid_argument);
}

}  // namespace
}  // namespace mabrel
