// Decoding and encoding the scanner fuzzer's input; see scanner_input.h.
#include "fuzz/scanner_input.h"

#include <algorithm>

namespace mabrel::fuzz {
namespace {

// Cursor over the raw input that never fails: at_ stays at or below size_, single bytes past the
// end read as 0, and runs come back shorter.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order, and both calls move at_.
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  // Up to count bytes, fewer at the end of the input.
  std::string bytes(std::size_t count) {
    const std::size_t n = std::min(count, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Appends without ever growing past the cap.
void append(std::string& out, std::int64_t count, char value) {
  // Room can't be negative, since both append helpers stop at the cap; std::clamp needs its upper
  // bound no lower than 0.
  const std::int64_t room = kMaxSourceBytes - static_cast<std::int64_t>(out.size());
  out.append(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, room)), value);
}

void appendText(std::string& out, const std::string& text) {
  const std::int64_t room = kMaxSourceBytes - static_cast<std::int64_t>(out.size());
  out.append(text, 0, static_cast<std::size_t>(std::min<std::int64_t>(room, text.size())));
}

}  // namespace

ScannerCase decodeScannerInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t mode = in.byte() % 4;
  const std::uint8_t d1 = in.byte();
  const std::uint8_t d0 = in.byte();
  const std::int64_t d = d1 * 256 + d0;

  ScannerCase out;
  std::string& bytes = out.bytes;
  bytes.reserve(std::min<std::size_t>(kMaxSourceBytes, size * 256));
  // Each pass consumes at least the operation byte, so the loop ends even when an operation adds
  // nothing.
  while (!in.done() && static_cast<std::int64_t>(bytes.size()) < kMaxSourceBytes) {
    const std::uint8_t op = in.byte();
    if (op < 0x80) {
      appendText(bytes, in.bytes(op + 1u));
    } else if (op < 0xC0) {
      // With op 0x84 and the word 0x0100, 256 >> 4 gives 16 bytes.
      const std::int64_t count = in.word() >> (op & 0x0F);
      append(bytes, count, static_cast<char>(in.byte()));
    } else if (op < 0xE0) {
      const auto offset = static_cast<std::int8_t>(in.byte());
      const auto value = static_cast<char>(in.byte());
      const auto now = static_cast<std::int64_t>(bytes.size());
      std::int64_t target = (now / kChunk + 1) * kChunk + offset;
      // A negative offset can land behind the current end: at 199980 with offset -40 the target is
      // 199960, so it moves to 399960. One chunk is enough, as the offset is at least -128.
      if (target < now) target += kChunk;
      append(bytes, target - now, value);
    } else {
      const std::int64_t last = in.word() + 1;
      const int times = (op & 0x1F) + 1;
      const auto now = static_cast<std::int64_t>(bytes.size());
      // The piece is copied once before the loop, so every round adds the same bytes. A source
      // shorter than last is repeated whole, and an empty one stays empty.
      const std::string piece = bytes.substr(static_cast<std::size_t>(now - std::min(now, last)));
      for (int i = 0; i < times; ++i) appendText(bytes, piece);
    }
  }

  const auto fileSize = static_cast<std::int64_t>(bytes.size());
  switch (mode) {
    case 0:
      out.length = fileSize;
      break;
    case 1:
      // The + 1 avoids dividing by zero on an empty source and lets the length reach 0. For 10
      // bytes and d = 25, 25 % 11 = 3 leaves 7.
      out.length = fileSize - d % (fileSize + 1);
      break;
    case 2:
      out.length = fileSize + d;
      break;
    default:
      // d1 = 1 and d0 = 0xFE give 199998; d1 = 0 with the same d0 gives -2, raised to 0.
      out.length = std::max<std::int64_t>(0, (d1 % 6) * kChunk + static_cast<std::int8_t>(d0));
  }
  // Only the boundary mode can go over: 5 * 200000 is cut to 931072.
  out.length = std::min(out.length, kMaxLength);
  return out;
}

ScannerInputBuilder::ScannerInputBuilder(Length mode, std::uint16_t d) {
  input_ += static_cast<char>(mode);
  input_ += static_cast<char>(d >> 8);
  input_ += static_cast<char>(d & 0xFF);
}

ScannerInputBuilder& ScannerInputBuilder::literal(const std::string& bytes) {
  // An operation holds at most 128 bytes, so 300 become runs of 128, 128 and 44.
  for (std::size_t at = 0; at < bytes.size(); at += 128) {
    const std::size_t n = std::min<std::size_t>(128, bytes.size() - at);
    input_ += static_cast<char>(n - 1);
    input_.append(bytes, at, n);
  }
  return *this;
}

ScannerInputBuilder& ScannerInputBuilder::fill(std::uint32_t count, std::uint8_t value) {
  while (count > 0) {
    // Opcode 0x80 means no shift, so the word is the exact count; a fill of 200100 takes four
    // operations.
    const std::uint32_t n = std::min<std::uint32_t>(count, 65535);
    input_ += static_cast<char>(0x80);
    input_ += static_cast<char>((n >> 8) & 0xFF);
    input_ += static_cast<char>(n & 0xFF);
    input_ += static_cast<char>(value);
    count -= n;
  }
  return *this;
}

ScannerInputBuilder& ScannerInputBuilder::align(std::int8_t offset, std::uint8_t value) {
  input_ += static_cast<char>(0xC0);
  input_ += static_cast<char>(offset);
  input_ += static_cast<char>(value);
  return *this;
}

ScannerInputBuilder& ScannerInputBuilder::repeat(std::uint16_t lastBytes, std::uint8_t times) {
  // times must be 1 to 32, since only five bits are kept: 33 would encode as 1.
  input_ += static_cast<char>(0xE0 | ((times - 1) & 0x1F));
  const std::uint16_t n = static_cast<std::uint16_t>(lastBytes - 1);
  input_ += static_cast<char>(n >> 8);
  input_ += static_cast<char>(n & 0xFF);
  return *this;
}

}  // namespace mabrel::fuzz
