#include "testing/reference_scanner.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/path_text.h"

namespace mabrel {
namespace {

// A chunk's buffer, addressed from 1 like the positions of the scan.
class Buffer {
 public:
  // Reads `size` bytes from 1-based file position `filePos`; whatever lies
  // past the end of the file reads as zero. The file is opened and closed here.
  Buffer(const std::string& path, std::int64_t filePos, std::int64_t size)
      : bytes_(static_cast<std::size_t>(size), 0) {
    if (filePos < 1) throw std::logic_error("read before the start of the file");
    errno = 0;
    std::ifstream in(toPath(path), std::ios::binary);
    if (!in) {
      throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path);
    }
    in.seekg(static_cast<std::streamoff>(filePos - 1));
    if (in) in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(size));
  }

  std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()); }
  unsigned char at(std::int64_t q) const { return bytes_[static_cast<std::size_t>(q - 1)]; }

  // The smallest q >= from at which the whole of `pattern` lies in the
  // buffer; 0 when there is none or `from` lies past the buffer's end.
  std::int64_t find(const std::string& pattern, std::int64_t from) const {
    const auto m = static_cast<std::int64_t>(pattern.size());
    for (std::int64_t q = from; q + m - 1 <= size(); ++q) {
      std::int64_t i = 0;
      while (i < m && at(q + i) == static_cast<unsigned char>(pattern[i])) ++i;
      if (i == m) return q;
    }
    return 0;
  }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace

void ReferenceScanner::scan(const std::string& path, std::int64_t L, ScanHost& host) {
  stats_ = Stats{};
  const std::int64_t chunkSize = kChunkSize;

  // 1.
  std::int64_t carry = 0;
  int moreFlg = 1;
  std::int64_t imgCount = 0;
  const std::int64_t K = L / chunkSize;
  const std::int64_t R = L % chunkSize;

  // 2.
  for (std::int64_t k = 0; k <= K; ++k) {
    // 2.1
    const std::int64_t n = k == K ? R : chunkSize;
    if (n == 0) ++stats_.emptyLastChunks;

    // 2.2
    const Buffer buffer(path, k * chunkSize + 1 - carry, carry + n + 4);
    const std::int64_t D = carry + n;
    std::int64_t pos = 1;

    // The identifier search, less any identifier whose picture would begin
    // before file position 1. Buffer position q lies at file position
    // k * chunkSize - carry + q, so the picture's first byte, q - 6, must not
    // fall below 1.
    const auto findIdentifier = [&](std::int64_t from) {
      std::int64_t q = buffer.find(patterns_.strJpg, from);
      while (q != 0 && k * chunkSize - carry + q - 6 < 1) {
        ++stats_.identifiersSkipped;
        q = buffer.find(patterns_.strJpg, q + 1);
      }
      return q;
    };

    // 2.3
    bool carrySet = false;
    while (pos <= D) {
      const std::int64_t J = findIdentifier(pos);
      if (J == 0) break;
      if (J > D) ++stats_.identifiersInOverlap;
      const std::int64_t S = buffer.find(patterns_.strSJpg, J);
      if (S == 0) {
        carry = D - J + 7;
        carrySet = true;
        break;
      }
      const std::int64_t E = buffer.find(patterns_.strEJpg, S);
      if (E == 0) {
        carry = D - J + 7;
        carrySet = true;
        break;
      }
      const std::int64_t N = E - J + 8;
      imgCount = imgCount + 1;
      // The picture's first byte is at 1-based file position
      // k * chunkSize + J - carry - 6; the host takes 0-based offsets.
      host.imageFound(imgCount, k * chunkSize + J - carry - 6 - 1, N);
      pos = J + N;
      if (findIdentifier(pos) == 0) moreFlg = 0;
      host.progress(std::min(k * chunkSize + pos - 1 - carry, L));
      host.pumpEvents();
    }
    if (carrySet) ++stats_.carriesSet;
    if (!carrySet && moreFlg == 1 && carry > 0) ++stats_.carriesKept;

    // 2.4
    host.progress(std::min(k * chunkSize + pos - 1 - carry, L));
    host.pumpEvents();

    // 2.5: the buffer goes with this iteration.

    // 2.6
    if (moreFlg == 0) {
      carry = 0;
      moreFlg = 1;
    }
  }
}

}  // namespace mabrel
