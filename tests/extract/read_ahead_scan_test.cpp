// ReadAheadScan against calling the rule directly: the same calls in the same
// order on the calling thread, for both scanning rules and a stream scan (its
// pictures with their bytes) and for leads from one call up; the byte budget
// of queued stream pictures; a rule's failure raised after the calls that
// came before it; a host's exception stopping the rule.
#include "extract/read_ahead_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "extract/any_jpeg_scanner.h"
#include "extract/byte_stream.h"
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
  void pictureMayBegin(std::int64_t start, std::int64_t leastEnd) override {
    add("may begin " + std::to_string(start) + " " + std::to_string(leastEnd));
  }
  void streamImageFound(const StreamPicture& p) override {
    add("stream " + std::to_string(p.number) + " " + std::to_string(p.offset) + " " +
        std::string(p.member) + " " + std::string(p.bytes.first) + std::string(p.bytes.second));
  }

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
      // The pictures' bytes handed over in two pieces, as the stream's ring
      // holds them when it wraps.
      {"stream walk",
       [&](ScanHost& h) {
         FileByteStream stream(path);
         AnyJpegScanner(4096).scanStream(stream, h, [&](const StreamPicture& p) {
           const std::string copy = std::string(p.bytes.first) + std::string(p.bytes.second);
           const std::string_view whole = copy;
           h.streamImageFound(
               {p.number, p.offset, "in.zip/a.jpg", {whole.substr(0, 7), whole.substr(7)}});
         });
       }},
  };
  for (const Rule& rule : rules) {
    TranscriptHost direct;
    rule.scan(direct);
    ASSERT_GT(direct.lines.size(), 20u) << rule.label;
    // Walks through files cross blocks and the window's rule carries pictures
    // across chunks, so both tell where a picture may begin.
    const bool mayBegin = std::any_of(direct.lines.begin(), direct.lines.end(),
                                      [](const auto& l) { return l.rfind("may begin ", 0) == 0; });
    EXPECT_EQ(mayBegin, std::string(rule.label) != "stream walk") << rule.label;
    for (const std::size_t lead :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, ReadAheadScan::kDefaultLead}) {
      TranscriptHost ahead;
      ReadAheadScan::run(rule.scan, ahead, lead);
      EXPECT_EQ(ahead.lines, direct.lines) << rule.label << ", lead " << lead;
      EXPECT_TRUE(ahead.allOnOwnThread) << rule.label << ", lead " << lead;
    }
  }
}

// A host slower than the rule: the copies of stream pictures queued never go
// past the budget, or past one picture when a single one is larger.
TEST(ReadAheadScan, QueuedStreamPicturesStayWithinTheByteBudget) {
  struct Case {
    std::size_t pictureBytes;
    std::size_t budget;
    std::int64_t mostHeld;  // pictures queued or being handed over at once
  };
  for (const Case c : {Case{1000, 3500, 3}, Case{5000, 3500, 1}}) {
    constexpr std::int64_t kPictures = 12;
    const std::string bytes(c.pictureBytes, 'x');
    std::atomic<std::int64_t> queued{0};
    const auto rule = [&](ScanHost& h) {
      for (std::int64_t n = 1; n <= kPictures; ++n) {
        h.streamImageFound({n, 0, "m", {bytes, {}}});
        ++queued;
      }
    };
    struct Slow : ScanHost {
      explicit Slow(const std::atomic<std::int64_t>& made) : queued(made) {}
      void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
      void progress(std::int64_t) override {}
      void pumpEvents() override {}
      void streamImageFound(const StreamPicture& p) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Those handed over before this one are let go; this one is held.
        mostHeld = std::max(mostHeld, queued.load() - (p.number - 1));
        sizes.push_back(p.bytes.size());
      }
      const std::atomic<std::int64_t>& queued;
      std::int64_t mostHeld = 0;
      std::vector<std::int64_t> sizes;
    } host(queued);
    ReadAheadScan::run(rule, host, ReadAheadScan::kDefaultLead, c.budget);
    EXPECT_EQ(host.sizes, std::vector<std::int64_t>(kPictures, c.pictureBytes));
    EXPECT_LE(host.mostHeld, c.mostHeld) << c.pictureBytes << " bytes a picture";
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

// Progress and pumps wake the calling side only now and then; one that is
// followed by nothing for a while (a rule busy inside a large member) still
// reaches the host meanwhile, not only once the rule goes on.
// A picture of a stream that lies whole in the source reaches a host that
// reads such pictures from the source itself by its place and length, with
// no bytes held for it; any other host, and any other picture, comes with
// its bytes, as the rule gave them.
TEST(ReadAheadScan, APictureLyingInTheSourceReachesAHostThatReadsItThereWithoutItsBytes) {
  struct Placing : TranscriptHost {
    bool takesPlacedPictures() const override { return takes; }
    void placedStreamImageFound(const StreamPicture& p, std::int64_t length) override {
      lines.push_back("placed " + std::to_string(p.number) + " " + std::to_string(p.offset) + " " +
                      std::string(p.member) + " at " + std::to_string(p.place) + " " +
                      std::to_string(length) + (p.bytes.size() == 0 ? "" : " with bytes"));
    }
    bool takes = false;
  };
  const auto rule = [](ScanHost& h) {
    std::string bytes = "abcdef";
    h.streamImageFound({1, 10, "DCIM/a.jpg", {bytes, {}}, 4096});
    bytes = "XXXXXX";  // the rule's bytes are its own again once the call is made
    h.streamImageFound({2, 0, "mail/#1/b.jpg", {"ghi", {}}, -1});
  };
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "a host that takes them" : "a host that does not");
    Placing host;
    host.takes = takes;
    ReadAheadScan::run(rule, host);
    const std::string first =
        takes ? "placed 1 10 DCIM/a.jpg at 4096 6" : "stream 1 10 DCIM/a.jpg abcdef";
    EXPECT_EQ(host.lines, (std::vector<std::string>{first, "stream 2 0 mail/#1/b.jpg ghi"}));
  }
}

// Progress, pumps and the source's pictures wake the calling side only now
// and then; each still reaches it while the rule is busy after it.
TEST(ReadAheadScan, ALoneCallReachesTheHostWhileTheRuleIsBusy) {
  struct Watching : ScanHost {
    void imageFound(std::int64_t number, std::int64_t, std::int64_t) override { image = number; }
    void progress(std::int64_t value) override { seen = value; }
    void pumpEvents() override { pumps = pumps + 1; }
    void pictureMayBegin(std::int64_t start, std::int64_t) override { mayBegin = start; }
    void incompleteFound(std::int64_t start) override { incomplete = start; }
    std::atomic<std::int64_t> seen{0};
    std::atomic<int> pumps{0};
    std::atomic<std::int64_t> image{0};
    std::atomic<std::int64_t> mayBegin{0};
    std::atomic<std::int64_t> incomplete{0};
  } host;
  const std::vector<std::pair<const char*, std::function<void(ScanHost&)>>> lone = {
      {"progress and a pump",
       [](ScanHost& h) {
         h.progress(7);
         h.pumpEvents();
       }},
      {"a picture", [](ScanHost& h) { h.imageFound(3, 0, 10); }},
      {"a picture that may begin", [](ScanHost& h) { h.pictureMayBegin(40, 50); }},
      {"a picture cut short", [](ScanHost& h) { h.incompleteFound(90); }},
  };
  const auto reached = [&] {
    return std::vector<bool>{host.seen == 7 && host.pumps == 1, host.image == 3,
                             host.mayBegin == 40, host.incomplete == 90};
  };
  std::vector<bool> reachedWhileBusy(lone.size());
  const auto busy = [&](ScanHost& h) {
    for (std::size_t call = 0; call < lone.size(); ++call) {
      // The first wakes the calling side, waiting by then; once it has been
      // handed on, the next comes too soon after it to wake it again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      h.progress(6);
      while (host.seen != 6) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lone[call].second(h);
      // Busy for up to two seconds, watching the host.
      for (int i = 0; i < 400 && !reachedWhileBusy[call]; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reachedWhileBusy[call] = reached()[call];
      }
    }
  };
  ReadAheadScan::run(busy, host);
  for (std::size_t call = 0; call < lone.size(); ++call) {
    EXPECT_TRUE(reachedWhileBusy[call]) << lone[call].first;
  }
}

TEST(ReadAheadScan, RuleWithoutCallsAndLeadZero) {
  TranscriptHost host;
  ReadAheadScan::run([](ScanHost&) {}, host, 1);
  EXPECT_TRUE(host.lines.empty());
  EXPECT_THROW(ReadAheadScan::run([](ScanHost&) {}, host, 0), std::invalid_argument);
}

}  // namespace
}  // namespace mabrel
