#include "extract/read_ahead_scan.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mabrel {
namespace {

struct Call {
  enum class Kind { Image, Progress, Pump, Incomplete };
  Kind kind;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
};

// Thrown inside the rule's thread to unwind the rule once the host has
// stopped listening; it never leaves that thread.
struct Abandoned {};

// What the two threads share. The rule's thread appends to `queued`; the
// calling thread takes everything queued at once and replays it outside the
// lock, so the lock is held only to move a vector.
class Channel {
 public:
  explicit Channel(std::size_t lead) : lead_(lead) {}

  // The rule's side: queues one call, waiting while the queue is full.
  void put(const Call& call) {
    std::unique_lock lock(mutex_);
    spaceFree_.wait(lock, [&] { return queued_.size() < lead_ || abandoned_; });
    if (abandoned_) throw Abandoned{};
    queued_.push_back(call);
    if (takerWaiting_) callsQueued_.notify_one();
  }

  // The rule's side: the rule has returned, or failed with `error`.
  void close(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = error;
    callsQueued_.notify_one();
  }

  // The calling side: moves every queued call into `out` (emptied first),
  // waiting until there is one or the rule is done. Returns false when the
  // rule is done and nothing is left.
  bool take(std::vector<Call>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    takerWaiting_ = true;
    callsQueued_.wait(lock, [&] { return !queued_.empty() || closed_; });
    takerWaiting_ = false;
    if (queued_.empty()) return false;
    out.swap(queued_);
    spaceFree_.notify_one();
    return true;
  }

  // The calling side: the host has stopped listening; the rule unwinds at
  // its next call.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    spaceFree_.notify_one();
  }

  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  const std::size_t lead_;
  std::mutex mutex_;
  std::condition_variable spaceFree_;
  std::condition_variable callsQueued_;
  std::vector<Call> queued_;
  bool takerWaiting_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
};

// The host the rule reports to on its own thread.
class QueueingHost : public ScanHost {
 public:
  explicit QueueingHost(Channel& channel) : channel_(channel) {}

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    channel_.put({Call::Kind::Image, number, start, length});
  }
  void progress(std::int64_t value) override { channel_.put({Call::Kind::Progress, value}); }
  void pumpEvents() override { channel_.put({Call::Kind::Pump}); }
  void incompleteFound(std::int64_t start) override {
    channel_.put({Call::Kind::Incomplete, start});
  }

 private:
  Channel& channel_;
};

void replay(const Call& call, ScanHost& host) {
  switch (call.kind) {
    case Call::Kind::Image:
      host.imageFound(call.a, call.b, call.c);
      break;
    case Call::Kind::Progress:
      host.progress(call.a);
      break;
    case Call::Kind::Pump:
      host.pumpEvents();
      break;
    case Call::Kind::Incomplete:
      host.incompleteFound(call.a);
      break;
  }
}

}  // namespace

bool ReadAheadScan::worthwhile() { return std::thread::hardware_concurrency() >= 2; }

void ReadAheadScan::run(const Rule& rule, ScanHost& host, std::size_t lead) {
  if (lead == 0) throw std::invalid_argument("ReadAheadScan: lead must be at least 1");
  Channel channel(lead);
  std::thread ruleThread([&] {
    QueueingHost queueing(channel);
    std::exception_ptr error;
    try {
      rule(queueing);
    } catch (const Abandoned&) {
      // The host has stopped listening; nobody wants the rest.
    } catch (...) {
      error = std::current_exception();
    }
    channel.close(error);
  });

  try {
    std::vector<Call> calls;
    calls.reserve(lead);
    while (channel.take(calls)) {
      for (const Call& call : calls) replay(call, host);
    }
  } catch (...) {
    channel.abandon();
    ruleThread.join();
    throw;
  }
  ruleThread.join();
  if (const std::exception_ptr error = channel.error()) std::rethrow_exception(error);
}

}  // namespace mabrel
