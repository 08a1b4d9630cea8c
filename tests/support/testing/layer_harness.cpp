/*
 * Drives one layer or probe to its end and gathers what it reports in a LayerResult local to the
 * call. openLayer passes a single Collector as both context and visitor; feedProbe cuts its input
 * into pieces and passes a ProbeCollector, whose sinks fill the entries that begin adds. Budget
 * refers to the result and the collectors refer to the Budget, so they are declared in that order
 * and serve one call only.
 */
#include "testing/layer_harness.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace testing_support {
namespace {

using mabrel::ByteStream;
using mabrel::Note;

std::string readAll(ByteStream& stream) {
  std::string out;
  char block[65536];
  for (;;) {
    const std::size_t got = stream.read(block, sizeof block);
    out.append(block, got);
    // A short read counts as the end, so a stream of exactly 65536 bytes takes a second read,
    // giving 0, before this returns.
    if (got < sizeof block) return out;
  }
}

// Counts what is unpacked against the limit, as the walk does.
struct Budget {
  std::int64_t limit;
  LayerResult& result;
  bool take(std::int64_t bytes) {
    // Bytes are added before the check, so refused ones count too. With limit 10, taking 6 and
    // then 4 succeeds, and 1 more makes 11 and fails, as does every later call.
    result.unpacked += bytes;
    if (limit >= 0 && result.unpacked > limit) result.limitReached = true;
    return !result.limitReached;
  }
};

class FileInput final : public mabrel::LayerInput {
 public:
  FileInput(std::string path, bool asStream) : path_(std::move(path)), asStream_(asStream) {}
  ByteStream& stream() override {
    // Each call replaces the stream, which ends the reference handed out by the call before.
    stream_ = std::make_unique<mabrel::FileByteStream>(path_);
    return *stream_;
  }
  std::optional<std::string> file() override {
    if (asStream_) return std::nullopt;
    return path_;
  }
  std::int64_t size() const override { return -1; }
  std::string name() const override {
    const std::size_t slash = path_.find_last_of("/\\");
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }
  bool hasFile() const override { return !asStream_; }

 private:
  std::string path_;
  bool asStream_;
  std::unique_ptr<mabrel::FileByteStream> stream_;
};

class Collector final : public mabrel::LayerContext, public mabrel::InnerVisitor {
 public:
  Collector(Budget& budget) : budget_(budget) {}
  bool unpacked(std::int64_t bytes) override { return budget_.take(bytes); }
  void note(Note note) override { budget_.result.notes.push_back(std::move(note)); }
  void pump() override {}
  void inner(const std::string& name, ByteStream& bytes, std::int64_t size) override {
    // Reading here leaves the budget alone; for a layer, unpacked grows only through its own
    // unpacked() calls.
    budget_.result.inner.push_back({name, readAll(bytes), -1, size});
  }

 private:
  Budget& budget_;
};

class ProbeCollector final : public mabrel::ProbeTarget {
 public:
  explicit ProbeCollector(Budget& budget) : budget_(budget) {}
  mabrel::ProbeSink* begin(const std::string& name, std::int64_t offset) override {
    if (budget_.result.limitReached) return nullptr;
    budget_.result.inner.push_back({name, {}, offset, -1});
    // The sink keeps an index because inner may move its entries as it grows; the sink itself is
    // on the heap, so the returned pointer survives growth of sinks_.
    sinks_.push_back(std::make_unique<Sink>(budget_, budget_.result.inner.size() - 1));
    return sinks_.back().get();
  }
  void note(Note note) override { budget_.result.notes.push_back(std::move(note)); }

 private:
  struct Sink final : mabrel::ProbeSink {
    Sink(Budget& b, std::size_t i) : budget(b), index(i) {}
    bool write(std::string_view bytes) override {
      // A piece that crosses the limit is dropped whole, though already counted.
      if (!budget.take(static_cast<std::int64_t>(bytes.size()))) return false;
      budget.result.inner[index].bytes.append(bytes);
      return true;
    }
    Budget& budget;
    std::size_t index;
  };
  Budget& budget_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace

Yielded sized(std::string name, const std::string& bytes) {
  return {std::move(name), bytes, -1, static_cast<std::int64_t>(bytes.size())};
}

std::vector<Yielded> sortedByName(std::vector<Yielded> yields) {
  std::sort(yields.begin(), yields.end(),
            [](const Yielded& a, const Yielded& b) { return a.name < b.name; });
  return yields;
}

LayerResult openLayer(mabrel::Layer& layer, const std::string& path, std::int64_t limit,
                      bool asStream) {
  LayerResult result;
  Budget budget{limit, result};
  FileInput input(path, asStream);
  Collector collector(budget);
  layer.open(input, collector, collector);
  return result;
}

LayerResult feedProbe(const mabrel::ProbeLayer& layer, std::string_view bytes, std::size_t piece,
                      std::int64_t limit) {
  LayerResult result;
  Budget budget{limit, result};
  ProbeCollector target(budget);
  const std::unique_ptr<mabrel::StreamProbe> probe = layer.start();
  // A piece of 0 would never advance the loop. Ten bytes in pieces of 4 are fed at 0, 4 and 8, the
  // last being 2 bytes long; empty input goes straight to finish.
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    probe->feed(static_cast<std::int64_t>(at), bytes.substr(at, piece), target);
  }
  probe->finish(target);
  return result;
}

}  // namespace testing_support
