// The walk with small fake layers and probes, made here so each of its
// duties shows alone: names joined, the depth limit, one unpack limit over
// layers and probes, a picture found twice written once, the probes' spool
// in memory or in a temporary file that goes afterwards, file() for the
// source and for a stream inside, and a probe's find inside a layer's yield.
//
// The fake container ("BOX1", then entries of a name, a size and bytes each
// masked byte by byte, or stored as they are after "BOXS") stands for an archive;
// the fake probe finds "<<" hex digits ">>" anywhere and decodes them, as a
// base64 probe finds its runs.
#include "extract/layers/layer_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_access.h"
#include "platform/path_text.h"
#include "testing/faulty_file_system.h"
#include "testing/jpeg_fixtures.h"
#include "testing/scan_order.h"
#include "testing/temp_dir.h"
#include "testing/tiny_disk.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::makePicture;
using fixtures::PictureSpec;
using fixtures::randomBytes;

std::string picture(std::uint32_t seed) {
  PictureSpec recipe;
  recipe.seed = seed;
  return makePicture(recipe);
}

std::string readAll(ByteStream& stream) {
  std::string out;
  char block[4096];
  for (std::size_t got; (got = stream.read(block, sizeof block)) > 0;) out.append(block, got);
  return out;
}

struct Entry {
  std::string name;
  std::string bytes;
};

// A member's byte at `i` as a box keeps it: not as it is, even in a box
// inside a box.
char masked(char c, std::size_t i) { return static_cast<char>(c ^ (0x5A + 7 * (i % 31))); }

// A box of `entries`; `stored` keeps their bytes as they are, so the
// source's own scan sees them.
std::string box(const std::vector<Entry>& entries, bool stored = false) {
  std::string out = stored ? "BOXS" : "BOX1";
  for (const Entry& e : entries) {
    out += static_cast<char>(e.name.size());
    out += e.name;
    const auto n = static_cast<std::uint32_t>(e.bytes.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    for (std::size_t i = 0; i < e.bytes.size(); ++i)
      out += stored ? e.bytes[i] : masked(e.bytes[i], i);
  }
  return out;
}

std::string hexRun(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "<<";
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out + ">>";
}

// What the box layer saw of the files it was handed.
struct FileSeen {
  std::string name;                    // the input's name
  std::string path;                    // file()'s
  bool existed = false;                // during open
  std::string bytes;                   // the file's, during open
  std::vector<std::string> walkFiles;  // files in the walk's temporary folder, during open
  std::vector<fs::perms> walkFolders;  // the permissions of the walk's own folders in it
};

class BoxLayer final : public Layer {
 public:
  BoxLayer(bool useFile, const fs::path* temporary) : useFile_(useFile), temporary_(temporary) {}
  std::string_view name() const override { return "box"; }
  int bid(std::string_view head) const override {
    return head.substr(0, 4) == "BOX1" || head.substr(0, 4) == "BOXS" ? 100 : 0;
  }
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override {
    std::string bytes;
    if (useFile_) {
      const std::optional<std::string> file = input.file();
      if (!file) return;
      FileSeen seen{
          input.name(), *file, fs::exists(toPath(*file)), fixtures::readFile(toPath(*file)),
          {},           {}};
      if (temporary_) {
        for (const auto& entry : fs::recursive_directory_iterator(*temporary_)) {
          if (entry.is_regular_file()) seen.walkFiles.push_back(fromPath(entry.path().filename()));
        }
        for (const auto& entry : fs::directory_iterator(*temporary_)) {
          seen.walkFolders.push_back(entry.status().permissions());
        }
      }
      files.push_back(seen);
      bytes = seen.bytes;
    } else {
      bytes = readAll(input.stream());
    }
    const bool stored = bytes.substr(0, 4) == "BOXS";
    std::size_t at = 4;
    while (at < bytes.size()) {
      const auto nameLength = static_cast<unsigned char>(bytes[at++]);
      const std::string entryName = bytes.substr(at, nameLength);
      at += nameLength;
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at++])) << (8 * i);
      std::string member = bytes.substr(at, n);
      at += n;
      if (!stored) {
        for (std::size_t i = 0; i < member.size(); ++i) member[i] = masked(member[i], i);
        if (!context.unpacked(static_cast<std::int64_t>(member.size()))) return;
      }
      if (entryName == "locked") {
        context.note({Note::Kind::Encrypted, entryName});
        continue;
      }
      struct Bytes final : ByteStream {
        explicit Bytes(const std::string& s) : s_(s) {}
        std::size_t read(char* dst, std::size_t k) override {
          const std::size_t take = std::min(k, s_.size() - at_);
          std::copy_n(s_.data() + at_, take, dst);
          at_ += take;
          return take;
        }
        const std::string& s_;
        std::size_t at_ = 0;
      } stream(member);
      visitor.inner(entryName, stream, static_cast<std::int64_t>(member.size()));
    }
  }
  std::vector<FileSeen> files;

 private:
  bool useFile_;
  const fs::path* temporary_;
};

// Finds "<<" hex ">>" anywhere, across the pieces it is fed; names a find
// "@offset". Records what it was fed, to show each byte comes once, in order.
class HexProbeLayer final : public ProbeLayer {
 public:
  std::string_view name() const override { return "hex"; }
  std::unique_ptr<StreamProbe> start() const override {
    fed.emplace_back();
    return std::make_unique<Probe>(fed.back());
  }
  // Per stream fed: its bytes as fed, and whether the offsets ran on without
  // gap or overlap.
  struct Fed {
    std::string bytes;
    bool inOrder = true;
    bool finished = false;
  };
  // A deque: a probe holds on to its entry while the walk starts others.
  mutable std::deque<Fed> fed;

 private:
  class Probe final : public StreamProbe {
   public:
    explicit Probe(Fed& fed) : fed_(fed) {}
    void feed(std::int64_t offset, std::string_view bytes, ProbeTarget& target) override {
      if (offset != static_cast<std::int64_t>(fed_.bytes.size())) fed_.inOrder = false;
      fed_.bytes.append(bytes);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        step(offset + static_cast<std::int64_t>(i), bytes[i], target);
    }
    void finish(ProbeTarget&) override { fed_.finished = true; }

   private:
    void step(std::int64_t at, char c, ProbeTarget& target) {
      if (!inRun_) {
        opening_ = c == '<' ? opening_ + 1 : 0;
        if (opening_ == 2) {
          inRun_ = true;
          start_ = at + 1;
          opening_ = 0;
          half_ = -1;
          sink_ = nullptr;
        }
        return;
      }
      const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!digit) {
        inRun_ = false;
        return;
      }
      const int value = c >= 'a' ? c - 'a' + 10 : c - '0';
      if (half_ < 0) {
        half_ = value;
        return;
      }
      const char byte = static_cast<char>(half_ << 4 | value);
      half_ = -1;
      if (!sink_) sink_ = target.begin("@" + std::to_string(start_), start_);
      if (!sink_ || !sink_->write(std::string_view(&byte, 1))) inRun_ = false;
    }
    Fed& fed_;
    ProbeSink* sink_ = nullptr;
    bool inRun_ = false;
    std::int64_t start_ = 0;
    int opening_ = 0;
    int half_ = -1;
  };
};

// A layer set of one fresh probe layer of type Probe, and that layer, to
// look at after the walk.
template <typename Probe>
std::pair<LayerSet, const Probe*> probeAlone() {
  std::pair<LayerSet, const Probe*> made;
  auto probe = std::make_unique<Probe>();
  made.second = probe.get();
  made.first.probes.push_back(std::move(probe));
  return made;
}

struct Found {
  std::int64_t number;
  std::string member;  // "" for the source's own bytes
  std::int64_t offset;
  std::string bytes;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "{" << f.number << ", '" << f.member << "', " << f.offset << ", " << f.bytes.size()
             << " bytes}";
}

class Host final : public ScanHost {
 public:
  explicit Host(std::string source) : source_(std::move(source)) {}
  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    found.push_back(
        {number, "", start,
         source_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length))});
  }
  void streamImageFound(const StreamPicture& p) override {
    found.push_back({p.number, std::string(p.member), p.offset,
                     std::string(p.bytes.first) + std::string(p.bytes.second)});
  }
  void progress(std::int64_t value) override {
    EXPECT_GE(value, last);
    EXPECT_LE(value, static_cast<std::int64_t>(source_.size()));
    last = value;
  }
  void pumpEvents() override {}
  std::vector<Found> found;
  std::int64_t last = 0;

 private:
  std::string source_;
};

struct Walked {
  WalkSummary summary;
  std::vector<Found> found;
  Notes notes;
  std::string path;
};

class LayerWalkTest : public ::testing::Test {
 protected:
  // Walks `bytes` as the file source.bin with a box layer (reading file()
  // when `useFile`) and, when `probe`, the hex probe.
  // `block`: the scan's, small to make it go back over what it read.
  Walked walk(const std::string& bytes, WalkLimits limits = {}, bool useFile = false,
              bool probe = true, std::size_t block = AnyJpegScanner::kDefaultBlockSize) {
    if (limits.temporaryFolder.empty()) limits.temporaryFolder = fromPath(temporary.path());
    set = LayerSet();
    auto layer = std::make_unique<BoxLayer>(useFile, &temporary.path());
    boxes = layer.get();
    set.layers.push_back(std::move(layer));
    if (probe) {
      auto hex = std::make_unique<HexProbeLayer>();
      probes = hex.get();
      set.probes.push_back(std::move(hex));
    }
    Walked out;
    out.path = fromPath(dir / "source.bin");
    fixtures::writeFile(dir / "source.bin", bytes);
    Host host(bytes);
    out.summary = LayerWalk(set, limits, AnyJpegScanner::kDefaultHistory, AnyJpegScanner(block))
                      .run(out.path, static_cast<std::int64_t>(bytes.size()), host,
                           [&](const Note& note) { out.notes.push_back(note); });
    EXPECT_EQ(host.last, static_cast<std::int64_t>(bytes.size()));
    out.found = host.found;
    // Whatever the walk put in its temporary folder has gone.
    EXPECT_TRUE(fs::is_empty(toPath(limits.temporaryFolder)));
    return out;
  }

  fixtures::TempDir dir;
  fixtures::TempDir temporary;
  LayerSet set;  // the last walk's
  BoxLayer* boxes = nullptr;
  HexProbeLayer* probes = nullptr;
  const std::string a = picture(1);
  const std::string b = picture(2);
  const std::string c = picture(3);
};

TEST_F(LayerWalkTest, NamesOfEveryLevelAreJoinedAndPicturesNumberedOn) {
  const std::string source =
      box({{"x/a.jpg", a},
           {"in.box", box({{"deep/b.jpg", "pad" + b}, {"more.box", box({{"c.jpg", c}})}})}});
  const Walked out = walk(source);
  EXPECT_EQ(out.found, (std::vector<Found>{{1, "x/a.jpg", 0, a},
                                           {2, "in.box/deep/b.jpg", 3, b},
                                           {3, "in.box/more.box/c.jpg", 0, c}}));
  EXPECT_EQ(out.notes, Notes{});
  EXPECT_EQ(out.summary.innerPictures, 3);
  EXPECT_TRUE(out.summary.lookedInside);
}

TEST_F(LayerWalkTest, StreamsDeeperThanTheLimitAreScannedAsTheyAreWithANote) {
  // Boxes five deep, a picture at each level's first entry.
  std::string nested = box({{"e.jpg", a}});
  for (const char* level : {"d", "c", "b"})
    nested = box({{std::string(level) + ".jpg", a}, {"next.box", nested}});
  const std::string source = box({{"a.jpg", b}, {"next.box", nested}});
  struct Case {
    int depth;
    std::size_t pictures;
    Notes notes;
  };
  const Case cases[] = {
      {5, 5, {}},
      {3, 3, {{Note::Kind::DepthLimit, "next.box/next.box/next.box"}}},
      {1, 1, {{Note::Kind::DepthLimit, "next.box"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.depth);
    WalkLimits limits;
    limits.maxDepth = k.depth;
    const Walked out = walk(source, limits);
    EXPECT_EQ(out.found.size(), k.pictures);
    EXPECT_EQ(out.notes, k.notes);
  }
}

TEST_F(LayerWalkTest, OneUnpackLimitCountsEveryLayerAndProbe) {
  // The box counts its members as it unpacks them, the probe its find.
  const std::string mail = "text " + hexRun(b) + " end";
  const std::string source = box({{"a.jpg", a}, {"mail.txt", mail}});
  const auto members = static_cast<std::int64_t>(a.size() + mail.size());
  struct Case {
    const char* name;
    std::int64_t limit;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"room for all", members + static_cast<std::int64_t>(b.size()), {"a.jpg", "mail.txt/@7"}},
      {"the probe's find goes past", members + static_cast<std::int64_t>(b.size()) / 2, {"a.jpg"}},
      {"the first member goes past", static_cast<std::int64_t>(a.size()) - 1, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkLimits limits;
    limits.maxUnpacked = k.limit;
    const Walked out = walk(source, limits);
    std::vector<std::string> found;
    for (const Found& f : out.found) found.push_back(f.member);
    EXPECT_EQ(found, k.found);
    const bool reached = k.found.size() < 2;
    EXPECT_EQ(out.summary.limitReached, reached);
    EXPECT_EQ(out.summary.unpacked,
              reached ? k.limit : members + static_cast<std::int64_t>(b.size()));
    const Notes limitNote = {{Note::Kind::UnpackLimit, "", -1, k.limit}};
    EXPECT_EQ(out.notes, reached ? limitNote : Notes{});
  }
}

TEST_F(LayerWalkTest, APictureFoundTwiceIsWrittenOnce) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<Found> found;
    std::int64_t duplicates;
  };
  const std::string stored = box({{"a.jpg", a}, {"b.jpg", b}}, true);
  const Case cases[] = {
      // Raw in the source and inside the box: the source's own.
      {"raw and inside",
       stored,
       {{1, "", 4 + 1 + 5 + 4, a}, {2, "", static_cast<std::int64_t>(stored.find(b)), b}},
       2},
      // Inside the box and in a hex run: the box's, found first.
      {"inside two layers", box({{"a.jpg", a}, {"mail.txt", hexRun(a)}}), {{1, "a.jpg", 0, a}}, 1},
      // Twice inside one layer: two members, both written.
      {"twice in one layer",
       box({{"a.jpg", a}, {"copy.jpg", a}}),
       {{1, "a.jpg", 0, a}, {2, "copy.jpg", 0, a}},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Walked out = walk(k.source);
    EXPECT_EQ(out.found, k.found);
    EXPECT_EQ(out.summary.duplicates, k.duplicates);
  }
}

TEST_F(LayerWalkTest, AProbeIsFedEveryByteOnceInOrderAndItsFindsAreWalked) {
  // In the source's own bytes, between cut pictures whose failed walks pass
  // their thumbnails' starts, so the scan (in small blocks) goes back to walk
  // them again; and inside a member no layer opens.
  const std::string withThumbnail = fixtures::insertAfterSoi(a, fixtures::exifSegment(c));
  const std::string cut = withThumbnail.substr(0, withThumbnail.size() - 100);
  const std::string mail = "From: x\n" + hexRun(c) + "\n";
  const std::string source =
      "head " + cut + "\xFF\xD8\xFF" + hexRun(b) + cut + " tail" + box({{"mail.txt", mail}});
  // The box is not at the source's start: no layer bids on the source.
  const Walked plain = walk(source, {}, false, true, 64);
  ASSERT_EQ(probes->fed.size(), 2u);
  EXPECT_EQ(probes->fed[0].bytes, source);
  EXPECT_TRUE(probes->fed[0].inOrder);
  EXPECT_TRUE(probes->fed[0].finished);
  EXPECT_EQ(probes->fed[1].bytes, b);  // the find, scanned in turn
  const auto run = static_cast<std::int64_t>(source.find("<<") + 2);
  // The thumbnails are whole: the source's own.
  EXPECT_EQ(plain.found, (std::vector<Found>{{1, "", static_cast<std::int64_t>(source.find(c)), c},
                                             {2, "", static_cast<std::int64_t>(source.rfind(c)), c},
                                             {3, "@" + std::to_string(run), 0, b}}));

  // Inside a layer's member: the member is fed, its find named under it.
  const Walked boxed = walk(box({{"mail.txt", mail}}));
  EXPECT_EQ(boxed.found, (std::vector<Found>{{1, "mail.txt/@10", 0, c}}));
}

// A member large enough to have its probes fed on threads of their own gets
// what a small one gets: every byte once, in order, and its finds walked
// after it, numbered on after its own pictures; within an unpack limit that
// ends the probe's find, the same find at every run.
TEST_F(LayerWalkTest, ALargeMembersProbesAreFedApartWithTheSameResults) {
  const std::string padding = randomBytes(6 << 20, 5, true);
  const std::string member = "head " + a + padding + hexRun(b) + " " + hexRun(c) + " end";
  const std::string source = box({{"big.txt", member}});
  const Walked out = walk(source);
  // Fed: the box (masked, so its own "finds" are noise), the member, and so on.
  ASSERT_GE(probes->fed.size(), 2u);
  const HexProbeLayer::Fed& fedMember = probes->fed[1];
  EXPECT_TRUE(fedMember.bytes == member) << fedMember.bytes.size() << " bytes fed";
  EXPECT_TRUE(fedMember.inOrder);
  EXPECT_TRUE(fedMember.finished);
  const std::size_t runB = ("head " + a + padding).size() + 2;
  const std::size_t runC = runB - 2 + hexRun(b).size() + 1 + 2;
  EXPECT_EQ(out.found, (std::vector<Found>{{1, "big.txt", 5, a},
                                           {2, "big.txt/@" + std::to_string(runB), 0, b},
                                           {3, "big.txt/@" + std::to_string(runC), 0, c}}));
  EXPECT_EQ(out.notes, Notes{});

  // A limit that leaves the probe less than b: b comes cut (so no picture of
  // it), c not at all, and the limit is told once, alike each time.
  WalkLimits tight;
  tight.maxUnpacked = static_cast<std::int64_t>(member.size() + b.size() / 2);
  const Walked first = walk(source, tight);
  for (int run = 0; run < 3; ++run) {
    const Walked again = walk(source, tight);
    EXPECT_EQ(again.found, first.found);
    EXPECT_EQ(again.notes, first.notes);
    EXPECT_EQ(again.summary.unpacked, first.summary.unpacked);
  }
  EXPECT_EQ(first.found, (std::vector<Found>{{1, "big.txt", 5, a}}));
  ASSERT_EQ(first.notes.size(), 1u);
  EXPECT_EQ(first.notes[0].kind, Note::Kind::UnpackLimit);
}

// A source of many of the reading's blocks, read once for the scan and the
// probe: the scan gets what it gets reading the file alone, where it goes
// back within the last blocks (a cut picture whose thumbnail follows) and
// where it goes back further than they reach (a walk over 9 MiB of entropy
// data that ends in none), and the probe every byte once, in order.
TEST_F(LayerWalkTest, ALargeSourceScansAsAloneWhileItsProbeIsFedEveryByte) {
  const std::string withThumbnail = fixtures::insertAfterSoi(a, fixtures::exifSegment(c));
  const std::string cut = withThumbnail.substr(0, withThumbnail.size() - 100);
  const std::string d = picture(4);
  const std::string carried = fixtures::bareMarker(0xD8) + fixtures::jfifSegment() +
                              fixtures::frameHeader(0xC0, 8, 1) + fixtures::scanHeader(1, 0, 63) +
                              fixtures::entropyData(9 << 20, 7);
  std::string source = randomBytes((3 << 20) - 5000, 1, true) + cut + randomBytes(1 << 20, 2, true) +
                       carried + b + randomBytes(2 << 20, 3, true) + hexRun(d) + " end";
  const fs::path path = dir / "large.bin";
  fixtures::writeFile(path, source);
  const auto length = static_cast<std::int64_t>(source.size());

  testing::ScanRecorder alone;
  AnyJpegScanner().scan(fromPath(path), length, alone);
  ASSERT_GE(alone.pictures().size(), 2u);  // c (the thumbnail) and b at least
  ASSERT_FALSE(alone.incompletes().empty());

  auto [probeOnly, hex] = probeAlone<HexProbeLayer>();
  const HexProbeLayer& fed = *hex;
  testing::ScanRecorder walked;
  const WalkSummary summary = LayerWalk(probeOnly, {}).run(fromPath(path), length, walked, nullptr);
  EXPECT_EQ(walked.pictures(), alone.pictures());
  EXPECT_EQ(walked.incompletes(), alone.incompletes());
  EXPECT_EQ(summary.innerPictures, 1);  // d, decoded from the hex run at the end
  ASSERT_FALSE(fed.fed.empty());
  EXPECT_TRUE(fed.fed[0].bytes == source) << fed.fed[0].bytes.size() << " bytes fed";
  EXPECT_TRUE(fed.fed[0].inOrder);
  EXPECT_TRUE(fed.fed[0].finished);
}

// A host that gives up at its first picture (a cancelled run): the walk
// ends with its exception at once, its threads stopped, long before the
// probe has been fed the whole source.
TEST_F(LayerWalkTest, AScanThatEndsEarlyStopsTheProbesReading) {
  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
  };
  struct GivingUp final : ScanHost {
    void imageFound(std::int64_t, std::int64_t, std::int64_t) override { throw Cancelled(); }
    void progress(std::int64_t) override {}
    void pumpEvents() override {}
  } host;
  const std::string source = a + randomBytes(24 << 20, 4, true);
  const fs::path path = dir / "cancelled.bin";
  fixtures::writeFile(path, source);
  auto [probeOnly, hex] = probeAlone<HexProbeLayer>();
  const HexProbeLayer& fed = *hex;
  EXPECT_THROW(LayerWalk(probeOnly, {}).run(fromPath(path), static_cast<std::int64_t>(source.size()),
                                            host, nullptr),
               Cancelled);
  ASSERT_FALSE(fed.fed.empty());
  EXPECT_LT(fed.fed[0].bytes.size(), source.size());
  EXPECT_FALSE(fed.fed[0].finished);
}

// A scan held up at its first picture (a host that takes its time): the
// probe, reading the source on a thread of its own, waits a few MiB ahead
// of it rather than reading on alone, so a source larger than memory is
// not read from the disk twice; once the scan goes on, it is fed the rest.
TEST_F(LayerWalkTest, AProbeWaitsAFewMiBAheadOfAScanHeldUp) {
  class CountingProbeLayer final : public ProbeLayer {
   public:
    std::string_view name() const override { return "counting"; }
    std::unique_ptr<StreamProbe> start() const override { return std::make_unique<Probe>(fed); }
    mutable std::atomic<std::int64_t> fed{0};

   private:
    class Probe final : public StreamProbe {
     public:
      explicit Probe(std::atomic<std::int64_t>& fed) : fed_(fed) {}
      void feed(std::int64_t, std::string_view bytes, ProbeTarget&) override {
        fed_ += static_cast<std::int64_t>(bytes.size());
      }
      void finish(ProbeTarget&) override {}

     private:
      std::atomic<std::int64_t>& fed_;
    };
  };
  struct HeldUp final : ScanHost {
    explicit HeldUp(const std::atomic<std::int64_t>& fed) : fed_(fed) {}
    void imageFound(std::int64_t number, std::int64_t, std::int64_t) override {
      if (number != 1) return;
      // Until the probe has stood still for a while.
      std::int64_t last = -1;
      for (int still = 0, waited = 0; still < 10 && waited < 400; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::int64_t now = fed_.load();
        still = now == last ? still + 1 : 0;
        last = now;
      }
      fedWhileHeld = last;
    }
    void progress(std::int64_t) override {}
    void pumpEvents() override {}
    const std::atomic<std::int64_t>& fed_;
    std::int64_t fedWhileHeld = -1;
  };
  const std::string source = a + randomBytes(64 << 20, 5, true) + b;
  const fs::path path = dir / "held.bin";
  fixtures::writeFile(path, source);
  auto [probeOnly, counting] = probeAlone<CountingProbeLayer>();
  const CountingProbeLayer& probe = *counting;
  HeldUp host(probe.fed);
  LayerWalk(probeOnly, {}).run(fromPath(path), static_cast<std::int64_t>(source.size()), host,
                               nullptr);
  EXPECT_GT(host.fedWhileHeld, 0);
  EXPECT_LT(host.fedWhileHeld, std::int64_t{16} << 20);
  EXPECT_EQ(probe.fed.load(), static_cast<std::int64_t>(source.size()));
}

// The source cut short while a probe reads it, a little past what it has
// been fed: the probe is fed the source's bytes up to the cut, at most zeros
// after them (where the system maps what the probe reads, the rest of that
// block reads so), then nothing more, and the walk ends as for any source
// that came short. Mapped or read, as the file system gives it.
TEST_F(LayerWalkTest, ASourceCutShortUnderItsProbeEndsTheProbesFeedThere) {
  // Records what it is fed, and cuts the source short once it has been fed
  // 2 MiB, from within its feed (so wherever the scan is).
  class CuttingProbeLayer final : public ProbeLayer {
   public:
    explicit CuttingProbeLayer(fs::path path) : path_(std::move(path)) {}
    std::string_view name() const override { return "cutting"; }
    std::unique_ptr<StreamProbe> start() const override { return std::make_unique<Probe>(*this); }
    mutable std::string bytes;  // read once the walk is done
    mutable std::int64_t cutAt = -1;

   private:
    class Probe final : public StreamProbe {
     public:
      explicit Probe(const CuttingProbeLayer& layer) : layer_(layer) {}
      void feed(std::int64_t, std::string_view bytes, ProbeTarget&) override {
        layer_.bytes.append(bytes);
        if (layer_.cutAt < 0 && layer_.bytes.size() >= (2u << 20)) {
          layer_.cutAt = static_cast<std::int64_t>(layer_.bytes.size()) + 200000;
          fs::resize_file(layer_.path_, static_cast<std::uintmax_t>(layer_.cutAt));
        }
      }
      void finish(ProbeTarget&) override {}

     private:
      const CuttingProbeLayer& layer_;
    };
    fs::path path_;
  };
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const std::string source = a + randomBytes(48 << 20, 6, true);
    const fs::path path = dir / "cut.bin";
    fixtures::writeFile(path, source);
    testing::FaultyFileSystem files;
    if (!mapped) files.refuseMapping();
    FileSystemOverride use(files);
    auto probe = std::make_unique<CuttingProbeLayer>(path);
    const CuttingProbeLayer& fed = *probe;
    LayerSet layers;
    layers.probes.push_back(std::move(probe));
    testing::ScanRecorder host;

    LayerWalk(layers, {})
        .run(fromPath(path), static_cast<std::int64_t>(source.size()), host, nullptr);

    ASSERT_GT(fed.cutAt, 0);
    const auto cut = static_cast<std::size_t>(fed.cutAt);
    ASSERT_GE(fed.bytes.size(), cut);
    EXPECT_LE(fed.bytes.size(), cut + (512 << 10));
    EXPECT_TRUE(fed.bytes.compare(0, cut, source, 0, cut) == 0);
    EXPECT_EQ(fed.bytes.find_first_not_of('\0', cut), std::string::npos);
  }
}

// A stream that lies in large pieces of the source, out of their order
// there (a fragmented file on a card), is fed to its probe as it reads:
// every byte once, in order, whether the probe is given the source where
// the system maps it or reads it, past the first mapped stretch and across
// the join of two pieces.
TEST_F(LayerWalkTest, AStreamLyingInPiecesOfTheSourceIsFedAsItReads) {
  // "CARD", then one file: two pieces (offset, length; eight bytes each,
  // little-endian) of the source, the second first.
  class CardLayer final : public Layer {
   public:
    std::string_view name() const override { return "card"; }
    int bid(std::string_view head) const override { return head.substr(0, 4) == "CARD" ? 100 : 0; }
    bool namesWhatItHolds() const override { return true; }
    void open(LayerInput& input, LayerContext&, InnerVisitor& visitor) override {
      const std::optional<std::string> file = input.file();
      ASSERT_TRUE(file);
      const std::string image = fixtures::readFile(toPath(*file));
      const auto number = [&](std::size_t at) {
        std::int64_t n = 0;
        for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(image[at + i]);
        return n;
      };
      struct File final : ByteStream {
        std::string bytes;
        std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
        std::size_t at = 0;
        std::size_t read(char* dst, std::size_t n) override {
          const std::size_t take = std::min(n, bytes.size() - at);
          std::copy_n(bytes.data() + at, take, dst);
          at += take;
          return take;
        }
        void eachPlace(
            const std::function<void(std::int64_t, std::int64_t)>& place) const override {
          for (const auto& [offset, length] : pieces) place(offset, length);
        }
      } stream;
      for (std::size_t at = 4; at < 36; at += 16) {
        stream.pieces.emplace_back(number(at), number(at + 8));
        stream.bytes += image.substr(static_cast<std::size_t>(number(at)),
                                     static_cast<std::size_t>(number(at + 8)));
      }
      visitor.inner("f.bin", stream, static_cast<std::int64_t>(stream.bytes.size()));
    }
  };
  const std::int64_t first = 14 << 20, second = 1 << 20, length = 12 << 20;
  std::string pieceA = randomBytes(static_cast<std::size_t>(length), 8, true);
  std::string pieceB = randomBytes(static_cast<std::size_t>(length), 9, true);
  const std::string runB = hexRun(b), runC = hexRun(c);
  const std::size_t atC = 10 << 20;  // in the first piece, past its first mapped stretch
  const std::size_t atB = pieceA.size() - 1000;  // across the join
  pieceA.replace(atC, runC.size(), runC);
  pieceA.replace(atB, 1000, runB.substr(0, 1000));
  pieceB.replace(0, runB.size() - 1000, runB.substr(1000));
  const std::size_t atA = 5 << 20;
  pieceB.replace(atA, a.size(), a);
  std::string source = "CARD";
  for (const std::int64_t n : {first, length, second, length}) {
    for (int i = 0; i < 8; ++i) source += static_cast<char>(n >> (8 * i) & 0xFF);
  }
  source.resize(static_cast<std::size_t>(second), ' ');
  source += pieceB + std::string(static_cast<std::size_t>(first - second - length), ' ') + pieceA;
  const std::string stream = pieceA + pieceB;
  const fs::path path = dir / "card.img";
  fixtures::writeFile(path, source);

  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    testing::FaultyFileSystem files;
    if (!mapped) files.refuseMapping();
    FileSystemOverride use(files);
    LayerSet layers;
    layers.layers.push_back(std::make_unique<CardLayer>());
    auto hex = std::make_unique<HexProbeLayer>();
    const HexProbeLayer& fed = *hex;
    layers.probes.push_back(std::move(hex));
    Host host(source);
    LayerWalk(layers, {})
        .run(fromPath(path), static_cast<std::int64_t>(source.size()), host, nullptr);

    const auto ofStream = std::find_if(fed.fed.begin(), fed.fed.end(), [&](const auto& f) {
      return f.bytes.size() == stream.size();
    });
    ASSERT_NE(ofStream, fed.fed.end());
    EXPECT_TRUE(ofStream->bytes == stream);
    EXPECT_TRUE(ofStream->inOrder);
    EXPECT_TRUE(ofStream->finished);
    EXPECT_EQ(host.found,
              (std::vector<Found>{{1, "f.bin", static_cast<std::int64_t>(pieceA.size() + atA), a},
                                  {2, "f.bin/@" + std::to_string(atC + 2), 0, c},
                                  {3, "f.bin/@" + std::to_string(atB + 2), 0, b}}));
  }
}

TEST_F(LayerWalkTest, FindsPastTheSpoolsMemoryGoToATemporaryFileRemovedAfterwards) {
  // The find is a box, opened from its file: the box layer looks into the
  // walk's temporary folder meanwhile.
  const std::string inner = box({{"a.jpg", a}});
  const std::string source = "text " + hexRun(inner) + " end";
  struct Case {
    std::size_t memory;
    std::vector<std::string> files;  // in the walk's folder while the find is open
  };
  const Case cases[] = {
      {inner.size() + 1, {"@7"}},           // the find in memory, its copy for file()
      {inner.size() / 3, {"@7", "spool"}},  // the find in the spool's file too
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.memory);
    WalkLimits limits;
    limits.spoolMemory = k.memory;
    const Walked out = walk(source, limits, /*useFile=*/true);
    EXPECT_EQ(out.found, (std::vector<Found>{{1, "@7/a.jpg", 0, a}}));
    ASSERT_EQ(boxes->files.size(), 1u);
    std::vector<std::string> files = boxes->files[0].walkFiles;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, k.files);
    EXPECT_EQ(boxes->files[0].bytes, inner);
#ifndef _WIN32
    // Its folder is the user's alone.
    EXPECT_EQ(boxes->files[0].walkFolders, std::vector<fs::perms>{fs::perms::owner_all});
#endif
  }
}

TEST_F(LayerWalkTest, FileGivesTheSourceItselfAndACopyOfAStreamInside) {
  const std::string inner = box({{"b.jpg", b}});
  const std::string source = box({{"a.jpg", a}, {"sub/in.box", inner}});
  const Walked out = walk(source, {}, /*useFile=*/true, /*probe=*/false);
  EXPECT_EQ(out.found, (std::vector<Found>{{1, "a.jpg", 0, a}, {2, "sub/in.box/b.jpg", 0, b}}));
  ASSERT_EQ(boxes->files.size(), 2u);
  const FileSeen& top = boxes->files[0];
  EXPECT_EQ(top.path, out.path);
  EXPECT_EQ(top.name, "source.bin");
  EXPECT_EQ(top.walkFiles, std::vector<std::string>{});
  const FileSeen& nested = boxes->files[1];
  EXPECT_TRUE(nested.existed);
  EXPECT_EQ(nested.bytes, inner);
  EXPECT_EQ(nested.name, "sub/in.box");
  // Named after the stream's last part, in the walk's folder, gone after.
  EXPECT_EQ(fromPath(toPath(nested.path).filename()), "in.box");
  EXPECT_EQ(nested.path.rfind(fromPath(temporary.path()), 0), 0u);
  EXPECT_FALSE(fs::exists(toPath(nested.path)));
}

// With no room for the temporary files, a stream that needed one is named
// as unreadable and the walk goes on with the rest.
TEST_F(LayerWalkTest, NoRoomForATemporaryFileIsNotedAndTheWalkGoesOn) {
  testing::TinyDisk tiny(dir / "tiny", "64k");
  if (!tiny.mounted()) GTEST_SKIP() << tiny.reason();
  const std::string big = box({{"x.jpg", a}, {"filler", std::string(200000, 'x')}});
  struct Case {
    const char* name;
    std::string source;
    std::string unreadable;  // the stream named
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"a copy for file()", box({{"big.box", big}, {"b.jpg", b}}), "big.box", {"b.jpg"}},
      {"a probe's find past the spool's memory",
       box({{"m.txt", hexRun(big)}, {"b.jpg", b}}),
       "m.txt/@2",
       {"b.jpg"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkLimits limits;
    limits.spoolMemory = 1000;
    limits.temporaryFolder = fromPath(dir / "tiny");
    const Walked out = walk(k.source, limits, /*useFile=*/true);
    std::vector<std::string> found;
    for (const Found& f : out.found) found.push_back(f.member);
    EXPECT_EQ(found, k.found);
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_EQ(out.notes[0].kind, Note::Kind::Unreadable);
    EXPECT_EQ(out.notes[0].member, k.unreadable);
    EXPECT_FALSE(out.notes[0].reason.empty());
  }
}

TEST_F(LayerWalkTest, ALayersNotesAreNamedByTheirPath) {
  const std::string source = box({{"in.box", box({{"locked", a}, {"b.jpg", b}})}});
  const Walked out = walk(source);
  EXPECT_EQ(out.notes, (Notes{{Note::Kind::Encrypted, "in.box/locked"}}));
  EXPECT_EQ(out.found, (std::vector<Found>{{1, "in.box/b.jpg", 0, b}}));
}

}  // namespace
}  // namespace mabrel
