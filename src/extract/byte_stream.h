// ByteStream: "bytes from here on", the input of the segment-walking rule.
//
// A file and a decompressed archive member both give their bytes this way.
// A file can also go back (seek), so the rule reads it by position exactly as
// before; a member only goes forward, and the rule keeps a bounded history of
// what it read instead (AnyJpegScanner::scanStream).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extract/source_file.h"

namespace mabrel {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes that follow the ones read so far into dst; returns how
  // many, fewer than n only at the end. Throws on a failure.
  virtual std::size_t read(char* dst, std::size_t n) = 0;
  // Makes the next read start at `offset`; false when the stream cannot go
  // there (a forward-only stream never can).
  virtual bool seek(std::int64_t /*offset*/) { return false; }
  // The reader is about to wait for a while (its host runs): a file lets go
  // of its descriptor, opening it again on the next read.
  virtual void pause() {}
  // Where bytes [offset, offset + length) of this stream lie, in one piece,
  // in the file its layer read it from (a file system's file in the image);
  // nullopt where they do not lie so, or the stream cannot tell.
  virtual std::optional<std::int64_t> placeOf(std::int64_t /*offset*/,
                                              std::int64_t /*length*/) const {
    return std::nullopt;
  }
  // Calls `place` with each piece of that file the stream's bytes lie in
  // (its offset there and its length), in order; nothing where placeOf
  // knows nothing.
  virtual void eachPlace(const std::function<void(std::int64_t, std::int64_t)>& /*place*/) const {}
};

// A file as a ByteStream, through SourceFile's positioned reads.
class FileByteStream final : public ByteStream {
 public:
  explicit FileByteStream(std::string path) : file_(std::move(path)) {}
  std::size_t read(char* dst, std::size_t n) override {
    const auto got = file_.readAt(position_, dst, static_cast<std::int64_t>(n));
    position_ += got;
    return static_cast<std::size_t>(got);
  }
  bool seek(std::int64_t offset) override {
    position_ = offset;
    return true;
  }
  void pause() override { file_.close(); }

 private:
  SourceFile file_;
  std::int64_t position_ = 0;
};

// Bytes held in memory as a ByteStream; `bytes` must outlive the stream.
class MemoryByteStream final : public ByteStream {
 public:
  explicit MemoryByteStream(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* dst, std::size_t n) override {
    const std::size_t take = std::min(n, bytes_.size() - at_);
    std::memcpy(dst, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A picture's bytes as the rule holds them, in one or two pieces (its
// history is a ring), valid only during the call that hands them over.
struct PictureBytes {
  std::string_view first;
  std::string_view second;
  std::int64_t size() const { return static_cast<std::int64_t>(first.size() + second.size()); }
};

// A picture found in a stream rather than at an offset of the source file.
struct StreamPicture {
  std::int64_t number = 0;  // as imageFound would number it
  std::int64_t offset = 0;  // of its first byte in the stream, from 0
  std::string_view member;  // where the stream came from, such as an archive member's path
  PictureBytes bytes;
  // Where the bytes lie whole in the source file, when the stream lies
  // there (a card's file, a stored member); -1 when they do not.
  std::int64_t place = -1;
};

}  // namespace mabrel
