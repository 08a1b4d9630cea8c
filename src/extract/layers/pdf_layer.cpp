/*
 * Turns a PDF on disk into a run of inner streams. PdfLayer::open hands the path to
 * pdf::readStreams, which calls back into Events: begin starts a fresh Spool, bytes fills it, and
 * end rewinds it and gives it to the visitor. The calls must come in that order, since bytes and
 * end use the Spool that begin made. Problems become notes on the context.
 */
#include "extract/layers/pdf_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extract/layers/pdf_reader.h"

namespace mabrel {
namespace {

constexpr std::size_t kInMemory = 16 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One stream's decoded bytes as qpdf writes them: in memory, then past
// kInMemory in a temporary file; read back as a ByteStream.
class Spool final : public ByteStream {
 public:
  // Appends; false when there is no room for them (they are dropped).
  bool append(const unsigned char* data, std::size_t len) {
    if (full_) return false;
    // Tested before the piece is added, so memory_ never grows past kInMemory: with 15 MiB held, a
    // 2 MiB piece first moves everything to the file.
    if (!file_ && memory_.size() + len > kInMemory) {
      file_.reset(std::tmpfile());
      if (file_ && std::fwrite(memory_.data(), 1, memory_.size(), file_.get()) != memory_.size()) {
        // memory_ is cleared only after the whole copy succeeded, so when the file fails here,
        // what was held can still be read back.
        file_.reset();
      }
      if (!file_) {
        full_ = true;
        return false;
      }
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (file_) {
      if (std::fwrite(data, 1, len, file_.get()) != len) full_ = true;
    } else {
      memory_.append(reinterpret_cast<const char*>(data), len);
    }
    size_ += static_cast<std::int64_t>(len);
    return !full_;
  }
  void rewind() {
    // C asks for a reposition between writing to a stream and reading from it, so this must come
    // before the first read.
    if (file_) std::rewind(file_.get());
    at_ = 0;
  }

  std::size_t read(char* dst, std::size_t n) override {
    if (file_) return std::fread(dst, 1, n, file_.get());
    const std::size_t take = std::min(n, memory_.size() - at_);
    std::memcpy(dst, memory_.data() + at_, take);
    at_ += take;
    return take;
  }

  bool full() const { return full_; }
  // What was kept: all, unless there was no room.
  std::int64_t size() const { return full_ ? -1 : size_; }

 private:
  std::string memory_;
  std::size_t at_ = 0;
  std::int64_t size_ = 0;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool full_ = false;
};

// Turns the reader's events into notes and inner streams.
class Events final : public pdf::ReaderEvents {
 public:
  Events(LayerContext& context, InnerVisitor& visitor) : context_(context), visitor_(visitor) {}

  void problem(Problem problem, std::int64_t count, const std::string& reason) override {
    switch (problem) {
      case Problem::Password:
        context_.note({Note::Kind::Encrypted, "", -1, 1, reason});
        break;
      case Problem::Unopenable:
        context_.note({Note::Kind::Unreadable, "", -1, 1, reason});
        break;
      case Problem::Damaged:
        context_.note(
            {Note::Kind::Unreadable, "", -1, count, "damaged, read as qpdf repaired it: " + reason});
        break;
      case Problem::Stream:
        context_.note({Note::Kind::Unreadable, name_, -1, 1, reason});
        break;
    }
  }
  void begin(const std::string& name) override {
    name_ = name;
    spool_ = std::make_unique<Spool>();
  }
  bool bytes(const unsigned char* data, std::size_t size) override {
    // Only the unpack limit stops the reader. Lack of room still returns true, so the rest of the
    // stream is counted but dropped, with one note per stream.
    if (!context_.unpacked(static_cast<std::int64_t>(size))) return false;
    if (!spool_->append(data, size) && !noted_) {
      noted_ = true;
      context_.note({Note::Kind::Unreadable, name_, -1, 1, "no room for a temporary copy"});
    }
    return true;
  }
  void end() override {
    spool_->rewind();
    // The Spool is lent for this call only; the reset after it closes the temporary file, if there
    // is one, which removes it.
    visitor_.inner(name_, *spool_, spool_->size());
    spool_.reset();
    noted_ = false;
  }
  void pump() override { context_.pump(); }

 private:
  LayerContext& context_;
  InnerVisitor& visitor_;
  std::string name_;
  std::unique_ptr<Spool> spool_;
  bool noted_ = false;
};

}  // namespace

int PdfLayer::bid(std::string_view head) const {
  if (head.substr(0, 5) == "%PDF-") return 100;
  // The marker must lie wholly inside the first 1024 bytes, so the last offset that counts is
  // 1019.
  if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) return 90;
  return 0;
}

void PdfLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  const std::optional<std::string> path = input.file();
  if (!path) return;
  Events events(context, visitor);
  pdf::readStreams(*path, events);
}

}  // namespace mabrel
