#include "extract/verify/verifying_host.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <mutex>

namespace mabrel {

namespace {

// glibc's malloc raises the size it maps memory for to the largest block
// freed so far; a decoder's coefficients (up to PictureVerifier's bound) are
// then taken from the decoding thread's own heap, which keeps them after
// they are freed, so each thread would hold the largest picture's memory for
// good (every thread, that many times the bound). A fixed threshold keeps large
// blocks mapped and given back when freed.
void keepLargeBlocksMapped() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
#endif
}

}  // namespace

VerifyingHost::VerifyingHost(ScanHost& inner, std::string sourcePath, Checked checked,
                             unsigned threads, std::size_t maxInFlight,
                             PictureVerifier::Scale scale)
    : inner_(inner),
      source_(std::move(sourcePath)),
      checked_(std::move(checked)),
      maxInFlight_(maxInFlight),
      scale_(scale) {
  keepLargeBlocksMapped();
  if (threads == 0) threads = std::max(std::thread::hardware_concurrency(), 1u);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

VerifyingHost::~VerifyingHost() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void VerifyingHost::work() {
  PictureVerifier verifier(scale_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Job* job = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    Verification result =
        verifier.check(reinterpret_cast<const unsigned char*>(job->bytes.data()), job->bytes.size());
    // A picture from the source is written from the source again: its
    // bytes, and what decoding took, are free for the next pictures at once,
    // while a stream's are held until the inner host has had them.
    const std::size_t freed =
        job->kind == Job::Kind::Image ? job->cost : job->cost - job->bytes.size();
    if (job->kind == Job::Kind::Image) std::string().swap(job->bytes);
    lock.lock();
    job->result = std::move(result);
    job->done = true;
    job->cost -= freed;
    inFlight_ -= freed;
    finished_.notify_all();
  }
}

void VerifyingHost::imageFound(std::int64_t, std::int64_t start, std::int64_t length) {
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::Image;
  job->offset = start;
  job->length = length;
  if (static_cast<std::size_t>(length) <= PictureVerifier::kMaxPictureBytes) {
    job->bytes.resize(static_cast<std::size_t>(length));
    const std::int64_t got = source_.readAt(start, job->bytes.data(), length);
    source_.close();
    // Bytes past the file's end read as zeros, as the rule read them.
    std::fill(job->bytes.begin() + got, job->bytes.end(), 0);
  } else {
    job->result = {Verification::Verdict::Unchecked, PictureVerifier::tooLarge()};
    job->done = true;
  }
  submit(std::move(job));
}

void VerifyingHost::streamImageFound(const StreamPicture& picture) {
  if (static_cast<std::size_t>(picture.bytes.size()) > PictureVerifier::kMaxPictureBytes) {
    // Not decoded: handed on in its place now, from the rule's own bytes,
    // rather than copied to wait.
    finish();
    const Verification unchecked{Verification::Verdict::Unchecked, PictureVerifier::tooLarge()};
    if (checked_) checked_(picture.member, picture.offset, unchecked);
    ++unchecked_;
    StreamPicture numbered = picture;
    numbered.number = ++number_;
    inner_.streamImageFound(numbered);
    return;
  }
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::Stream;
  job->offset = picture.offset;
  job->length = picture.bytes.size();
  job->member = picture.member;
  job->bytes.reserve(static_cast<std::size_t>(job->length));
  job->bytes.append(picture.bytes.first).append(picture.bytes.second);
  submit(std::move(job));
}

void VerifyingHost::incompleteFound(std::int64_t start) { pass(Job::Kind::Incomplete, start); }

void VerifyingHost::progress(std::int64_t value) { pass(Job::Kind::Progress, value); }

void VerifyingHost::pumpEvents() { pass(Job::Kind::Pump); }

void VerifyingHost::noteFound(const Note& note) { pass(Job::Kind::Note, 0, &note); }

void VerifyingHost::pass(Job::Kind kind, std::int64_t offset, const Note* note) {
  // Nothing waits to be decoded: on at once, as most calls go.
  while (handOn(false)) {
  }
  if (order_.empty()) {
    if (kind == Job::Kind::Progress) inner_.progress(offset);
    if (kind == Job::Kind::Pump) inner_.pumpEvents();
    if (kind == Job::Kind::Incomplete) inner_.incompleteFound(offset);
    if (kind == Job::Kind::Note) inner_.noteFound(*note);
    return;
  }
  auto job = std::make_unique<Job>();
  job->kind = kind;
  job->offset = offset;
  if (note) job->note = *note;
  job->done = true;
  submit(std::move(job));
}

void VerifyingHost::submit(std::unique_ptr<Job> job) {
  const bool picture = job->kind == Job::Kind::Image || job->kind == Job::Kind::Stream;
  // A picture waits only while others hold memory: the first one may be of
  // any size. The calls between pictures are few (one or two per picture,
  // or per stretch of the source read) but have their own bound all the
  // same.
  job->cost =
      job->bytes.size() +
      PictureVerifier::decodingMemory(reinterpret_cast<const unsigned char*>(job->bytes.data()),
                                      job->bytes.size());
  const std::size_t maxPictures = 4 * threads_.size();
  for (;;) {
    while (handOn(false)) {
    }
    std::unique_lock lock(mutex_);
    const bool fits = inFlight_ == 0 || inFlight_ + job->cost <= maxInFlight_;
    const bool room = order_.empty() || ((!picture || picturesInFlight_ < maxPictures) &&
                                         order_.size() < 64 * maxPictures);
    if (fits && room) break;
    // The oldest done since the look above: hand it on first.
    if (!order_.empty() && order_.front()->done) continue;
    // Until a decoding ends, which frees memory or lets the oldest go on.
    finished_.wait(lock);
  }
  if (picture) ++picturesInFlight_;
  {
    std::lock_guard lock(mutex_);
    inFlight_ += job->cost;
    if (!job->done) waiting_.push_back(job.get());
    order_.push_back(std::move(job));
  }
  wake_.notify_one();
  while (handOn(false)) {
  }
}

void VerifyingHost::finish() {
  while (handOn(true)) {
  }
}

bool VerifyingHost::handOn(bool wait) {
  std::unique_ptr<Job> job;
  {
    std::unique_lock lock(mutex_);
    if (order_.empty()) return false;
    if (!order_.front()->done) {
      if (!wait) return false;
      finished_.wait(lock, [&] { return order_.front()->done; });
    }
    job = std::move(order_.front());
    order_.pop_front();
    inFlight_ -= job->cost;
  }
  switch (job->kind) {
    case Job::Kind::Progress:
      inner_.progress(job->offset);
      return true;
    case Job::Kind::Pump:
      inner_.pumpEvents();
      return true;
    case Job::Kind::Incomplete:
      inner_.incompleteFound(job->offset);
      return true;
    case Job::Kind::Note:
      inner_.noteFound(job->note);
      return true;
    case Job::Kind::Image:
    case Job::Kind::Stream:
      --picturesInFlight_;
      break;
  }
  const Verification& result = job->result;
  if (result.verdict != Verification::Verdict::Whole && checked_) {
    checked_(job->member, job->offset, result);
  }
  if (result.verdict == Verification::Verdict::Broken) {
    ++broken_;
    return true;
  }
  if (result.verdict == Verification::Verdict::Unchecked) ++unchecked_;
  ++number_;
  if (job->kind == Job::Kind::Stream) {
    // The bytes are the inner host's now: the job ends here.
    inner_.streamImageFoundOwned(
        StreamPicture{number_, job->offset, job->member, {job->bytes, {}}}, std::move(job->bytes));
  } else {
    inner_.imageFound(number_, job->offset, job->length);
  }
  return true;
}

}  // namespace mabrel
