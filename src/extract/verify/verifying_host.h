// VerifyingHost: decodes every candidate picture before it reaches the run.
//
// It stands between a scanning rule and the run's ScanHost. Each picture the
// rule finds (from the source file by offset, or from a stream with its
// bytes) is decoded on one of several threads (PictureVerifier); in the
// order found, the whole ones and those of a kind the decoder cannot read go
// on to the inner host, renumbered 1, 2, ... so the files stay in source
// order without gaps, and the broken ones are held back and told to the
// callback. A picture's bytes and what decoding it takes count from when it
// is found until its decoding ends (a stream's bytes until they are handed
// on). Every other call (progress, pumpEvents, incompleteFound,
// noteFound) waits behind the pictures found before it and goes on in its
// place, so the inner host hears what it would from a verifier that decoded
// one picture after another, whatever the threads. The pictures found and
// not yet decoded (or, from a stream, not yet handed on) hold at most
// `maxInFlight` bytes at once, their own and what decoding them takes, or
// one picture of any size up to PictureVerifier's limit alone; and there are
// at most four per thread.
// finish() hands on what is left; call it after the scan.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extract/byte_stream.h"
#include "extract/jpeg_scanner.h"
#include "extract/source_file.h"
#include "extract/verify/picture_verifier.h"

namespace mabrel {

class VerifyingHost final : public ScanHost {
 public:
  // A candidate checked: `member` "" for the source's own bytes, offset in it.
  using Checked = std::function<void(std::string_view member, std::int64_t offset,
                                     const Verification& verification)>;
  // Less than the one picture of any size may take alone (its 16 MiB and
  // 24 MiB to decode): with a decoder's own memory on every core besides,
  // a run stays under 64 MiB either way. Four progressive pictures of 4
  // megapixels decode at once.
  static constexpr std::size_t kDefaultMaxInFlight = std::size_t{32} << 20;

  // threads 0: as many as the machine has (the pictures still reach the
  // inner host one at a time, in order, on the caller's thread; only the
  // decoding is spread). `checked` hears of
  // every picture held back (Broken) and written unchecked (Unchecked).
  VerifyingHost(ScanHost& inner, std::string sourcePath, Checked checked, unsigned threads = 0,
                std::size_t maxInFlight = kDefaultMaxInFlight,
                PictureVerifier::Scale scale = PictureVerifier::Scale::Smallest);
  ~VerifyingHost();

  void imageFound(std::int64_t number, std::int64_t start, std::int64_t length) override;
  void streamImageFound(const StreamPicture& picture) override;
  // These are handed on in their place among the pictures.
  void progress(std::int64_t value) override;
  void pumpEvents() override;
  void incompleteFound(std::int64_t start) override;
  void noteFound(const Note& note) override;

  // Waits for every decoding and hands the rest on, in order.
  void finish();

  std::int64_t broken() const { return broken_; }
  std::int64_t unchecked() const { return unchecked_; }

 private:
  struct Job {
    // A picture from the source or a stream, or a call handed on as it is.
    enum class Kind { Image, Stream, Progress, Pump, Incomplete, Note };
    Kind kind = Kind::Image;
    std::int64_t offset = 0;  // Progress: the value; Incomplete: the start
    std::int64_t length = 0;
    std::string member;
    std::string bytes;
    std::size_t cost = 0;  // bytes held, and what decoding takes, until freed
    Verification result;
    Note note;
    bool done = false;
  };

  // A call with nothing to decode, queued behind the pictures before it.
  void pass(Job::Kind kind, std::int64_t offset = 0, const Note* note = nullptr);

  void submit(std::unique_ptr<Job> job);
  // Hands on the oldest job, waiting for it when `wait`; false when there is
  // none (or it is not done and not waited for).
  bool handOn(bool wait);
  void work();

  ScanHost& inner_;
  SourceFile source_;
  Checked checked_;
  std::size_t maxInFlight_;
  PictureVerifier::Scale scale_;
  std::size_t inFlight_ = 0;  // the jobs' costs; under mutex_
  std::size_t picturesInFlight_ = 0;
  std::int64_t number_ = 0;
  std::int64_t broken_ = 0;
  std::int64_t unchecked_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::unique_ptr<Job>> order_;  // every job not handed on, in source order
  std::deque<Job*> waiting_;                // jobs no thread has taken yet
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mabrel
