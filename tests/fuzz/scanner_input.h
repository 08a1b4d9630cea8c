// The scanner fuzzer's input format: how a short byte string becomes a source
// file and a length to scan.
//
// A fuzzer mutates inputs of a few kilobytes, but the scan only shows its
// chunk and carry arithmetic across 200000-byte chunks. So the input is a
// small program that builds the source: literal runs, fills, jumps to just
// before or after a chunk boundary, and repeats of what was built so far. A
// ten-byte input can make a source of several chunks with a picture straddling
// a boundary, and the fuzzer's mutations move such pieces around cheaply.
//
// Layout: a 3-byte header, then operations until the input ends.
//
//   header  m d1 d0   d = d1 * 256 + d0; the length L to scan, by m % 4:
//                       0: the source's own size
//                       1: shorter than the file by d % (size + 1), so the
//                          overlap past L holds real bytes
//                       2: longer than the file by d, so the rest reads as
//                          zeros
//                       3: a chunk boundary plus a small offset, whatever
//                          the file's size: (d1 % 6) * 200000 + (int8)d0,
//                          at least 0
//   00-7F           literal: the next (op + 1) bytes of the input
//   80-BF  c1 c0 v  fill: (c1 * 256 + c0) >> (op & 0x0F) bytes of value v
//                   (the shift makes short fills as likely as long ones)
//   C0-DF  s v      align: fill with v up to the next chunk boundary plus
//                   (int8)s (the next one after that if it lies behind)
//   E0-FF  n1 n0    repeat: the last (n1 * 256 + n0 + 1) bytes built,
//                   (op & 0x1F) + 1 more times
//
// A truncated operation uses what is there (missing bytes read as 0). The
// source never exceeds kMaxSourceBytes and L never exceeds kMaxLength, which
// keeps every case to a few chunks and a few milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mabrel::fuzz {

inline constexpr std::int64_t kChunk = 200000;
inline constexpr std::int64_t kMaxSourceBytes = 4 * kChunk + 65536;
inline constexpr std::int64_t kMaxLength = kMaxSourceBytes + 65536;

struct ScannerCase {
  std::string bytes;        // the source file's content
  std::int64_t length = 0;  // how many bytes of it the scan is told about
};

ScannerCase decodeScannerInput(const std::uint8_t* data, std::size_t size);

// Writes inputs in the format above, for the seed corpus.
class ScannerInputBuilder {
 public:
  enum class Length { FileSize = 0, Shorter = 1, Longer = 2, NearBoundary = 3 };

  explicit ScannerInputBuilder(Length mode = Length::FileSize, std::uint16_t d = 0);

  ScannerInputBuilder& literal(const std::string& bytes);
  ScannerInputBuilder& fill(std::uint32_t count, std::uint8_t value);
  ScannerInputBuilder& align(std::int8_t offset, std::uint8_t value);
  ScannerInputBuilder& repeat(std::uint16_t lastBytes, std::uint8_t times);

  const std::string& input() const { return input_; }

 private:
  std::string input_;
};

}  // namespace mabrel::fuzz
