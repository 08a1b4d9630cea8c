#include "extract/read_ahead_scan.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "extract/byte_stream.h"

namespace mabrel {
namespace {

// A stream picture's bytes and member, copied: the rule's own are valid
// only during its call.
struct HeldPicture {
  std::int64_t number;
  std::int64_t offset;
  std::string member;
  std::string bytes;
};

struct Call {
  enum class Kind { Image, Progress, Pump, Incomplete, Stream, Placed, MayBegin, Note };
  Kind kind;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::unique_ptr<HeldPicture> picture = {};  // Stream and Placed (without bytes) only
  std::unique_ptr<Note> note = {};            // Note only
};

// Thrown inside the rule's thread to unwind the rule once the host has
// stopped listening; it never leaves that thread.
struct Abandoned {};

// What the two threads share. The rule's thread appends to `queued`; the
// calling thread takes everything queued at once and replays it outside the
// lock, so the lock is held only to move a vector.
class Channel {
 public:
  Channel(std::size_t lead, std::size_t byteBudget) : lead_(lead), byteBudget_(byteBudget) {}

  // The rule's side: queues one call, waiting while the queue is full or its
  // pictures' bytes would go past the budget. A picture larger than the
  // budget waits until no other bytes are held.
  void put(Call call) {
    const std::size_t bytes = call.picture ? call.picture->bytes.size() : 0;
    std::unique_lock lock(mutex_);
    spaceFree_.wait(lock, [&] {
      return abandoned_ || (queued_.size() < lead_ &&
                            (bytes == 0 || heldBytes_ == 0 || heldBytes_ + bytes <= byteBudget_));
    });
    if (abandoned_) throw Abandoned{};
    heldBytes_ += bytes;
    const bool routine = call.kind != Call::Kind::Stream && call.kind != Call::Kind::Note;
    queued_.push_back(std::move(call));
    if (!takerWaiting_) return;
    // The calls on the source (progress and pumps, one or two per stretch
    // read; pictures found, begun or cut short, three or four each) wake the
    // calling side only now and then, as the queue fills: a wake-up for each
    // cost more than the scan itself, and with it the threads took turns on
    // the lock. The calling side looks every kLatency all the same. A
    // picture of a stream held with its bytes wakes it at once, as they
    // count against the budget, and so does a note.
    const auto now = std::chrono::steady_clock::now();
    if (!routine || queued_.size() > lead_ / 4 || now - lastWake_ >= kLatency) {
      lastWake_ = now;
      callsQueued_.notify_one();
    }
  }

  // The calling side: a picture's `bytes` have been handed to the host and
  // are no longer held.
  void release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    heldBytes_ -= bytes;
    spaceFree_.notify_one();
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
    while (queued_.empty() && !closed_) callsQueued_.wait_for(lock, kLatency);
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
  // The longest a call waits, queued, for the calling side to look.
  static constexpr std::chrono::milliseconds kLatency{10};

  const std::size_t lead_;
  const std::size_t byteBudget_;
  std::chrono::steady_clock::time_point lastWake_;
  std::size_t heldBytes_ = 0;  // of the pictures queued or being handed over
  std::mutex mutex_;
  std::condition_variable spaceFree_;
  std::condition_variable callsQueued_;
  std::vector<Call> queued_;
  bool takerWaiting_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
};

// The host the rule reports to on its own thread. `placed`: the host takes
// pictures that lie whole in the source without their bytes.
class QueueingHost : public ScanHost {
 public:
  QueueingHost(Channel& channel, bool placed) : channel_(channel), placed_(placed) {}

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override {
    channel_.put({Call::Kind::Image, number, start, length});
  }
  void progress(std::int64_t value) override { channel_.put({Call::Kind::Progress, value}); }
  void pumpEvents() override { channel_.put({Call::Kind::Pump}); }
  void incompleteFound(std::int64_t start) override {
    channel_.put({Call::Kind::Incomplete, start});
  }
  void pictureMayBegin(std::int64_t start, std::int64_t leastEnd) override {
    channel_.put({Call::Kind::MayBegin, start, leastEnd});
  }
  void streamImageFound(const StreamPicture& picture) override {
    auto held = std::make_unique<HeldPicture>(
        HeldPicture{picture.number, picture.offset, std::string(picture.member), {}});
    if (placed_ && picture.place >= 0) {
      // Its bytes are read where they lie, so none are held.
      channel_.put({Call::Kind::Placed, picture.place, picture.bytes.size(), 0, std::move(held)});
      return;
    }
    held->bytes.reserve(static_cast<std::size_t>(picture.bytes.size()));
    held->bytes.append(picture.bytes.first).append(picture.bytes.second);
    channel_.put({Call::Kind::Stream, 0, 0, 0, std::move(held)});
  }
  void streamImageFoundOwned(const StreamPicture& picture, std::string&& bytes) override {
    channel_.put({Call::Kind::Stream, 0, 0, 0,
                  std::make_unique<HeldPicture>(HeldPicture{
                      picture.number, picture.offset, std::string(picture.member), std::move(bytes)})});
  }
  void noteFound(const Note& note) override {
    channel_.put({Call::Kind::Note, 0, 0, 0, nullptr, std::make_unique<Note>(note)});
  }

 private:
  Channel& channel_;
  const bool placed_;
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
    case Call::Kind::MayBegin:
      host.pictureMayBegin(call.a, call.b);
      break;
    case Call::Kind::Stream: {
      const HeldPicture& held = *call.picture;
      host.streamImageFound({held.number, held.offset, held.member, {held.bytes, {}}});
      break;
    }
    case Call::Kind::Placed: {
      const HeldPicture& held = *call.picture;
      host.placedStreamImageFound({held.number, held.offset, held.member, {}, call.a}, call.b);
      break;
    }
    case Call::Kind::Note:
      host.noteFound(*call.note);
      break;
  }
}

}  // namespace

bool ReadAheadScan::worthwhile() { return std::thread::hardware_concurrency() >= 2; }

void ReadAheadScan::run(const Rule& rule, ScanHost& host, std::size_t lead,
                        std::size_t byteBudget) {
  if (lead == 0) throw std::invalid_argument("ReadAheadScan: lead must be at least 1");
  Channel channel(lead, byteBudget);
  std::thread ruleThread([&] {
    QueueingHost queueing(channel, host.takesPlacedPictures());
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
      for (Call& call : calls) {
        replay(call, host);
        if (call.picture) {
          const std::size_t bytes = call.picture->bytes.size();
          call.picture.reset();
          channel.release(bytes);
        }
      }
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
