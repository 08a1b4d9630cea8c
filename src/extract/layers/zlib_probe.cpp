#include "extract/layers/zlib_probe.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define MABREL_ZLIB_AVX2 1
#include <immintrin.h>
#endif

namespace mabrel {
namespace {

constexpr std::size_t kMaxOpen = 8;
constexpr std::size_t kKeepOutput = 1024;
constexpr uLong kFalseInput = 16 * 1024;
// Bytes a header check looks at, never more, so that its answer is the
// same however the stream is cut: zlib's two, then a block's first symbols.
constexpr std::size_t kLookahead = 64;
// Pieces shorter than this are gathered before their positions are checked.
constexpr std::size_t kSmallPiece = 2 * kLookahead;
constexpr std::size_t kOutput = 64 * 1024;

// Whether a block of the fixed codes at `p` (its header's three bits
// first) inflates its first symbols without an error: no code 286 or 287,
// no distance code 30 or 31, no distance beyond the bytes made so far. Most
// false headers fail here within a few bytes, without zlib's setting up.
// Running out of bytes, or reaching the block's end, counts as possible.
bool plausibleFixed(const unsigned char* p, std::size_t n) {
  static constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                                    15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr std::uint16_t kDistanceBase[30] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  const std::size_t bitsThere = std::min<std::size_t>(n, kLookahead - 2) * 8;
  std::size_t at = 3;
  const auto bit = [&] { const unsigned b = (p[at >> 3] >> (at & 7)) & 1u; ++at; return b; };
  const auto extra = [&](unsigned count) {
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k) v |= bit() << k;
    return v;
  };
  std::uint32_t made = 0;
  for (int symbols = 0; symbols < 48; ++symbols) {
    // The longest symbol: 9 bits of code, 5 extra, 5 of distance, 13 extra.
    if (at + 32 > bitsThere) return true;
    unsigned code = 0;
    for (int k = 0; k < 7; ++k) code = code << 1 | bit();
    unsigned symbol;
    if (code <= 23) {
      symbol = 256 + code;
    } else {
      code = code << 1 | bit();
      if (code >= 48 && code <= 191) {
        ++made;
        continue;
      }
      if (code >= 192 && code <= 199) {
        symbol = 280 + code - 192;
      } else {
        code = code << 1 | bit();  // 400-511: literals 144-255
        ++made;
        continue;
      }
    }
    if (symbol == 256) return true;
    if (symbol > 285) return false;
    const unsigned length = kLengthBase[symbol - 257] + extra(kLengthExtra[symbol - 257]);
    unsigned distanceCode = 0;
    for (int k = 0; k < 5; ++k) distanceCode = distanceCode << 1 | bit();
    if (distanceCode >= 30) return false;
    const unsigned distance =
        kDistanceBase[distanceCode] + extra(distanceCode < 4 ? 0 : (distanceCode - 2) / 2);
    if (distance > made) return false;
    made += length;
  }
  return true;
}

// Whether the first deflate block header at `p` can be inflated: bits read
// least significant first, as deflate stores them. Too few bytes to tell
// count as possible.
bool plausibleBlock(const unsigned char* p, std::size_t n) {
  if (n < 1) return true;
  const int type = (p[0] >> 1) & 3;
  if (type == 3) return false;
  if (type == 0) {
    if (n < 5) return true;
    const unsigned length = p[1] | p[2] << 8;
    const unsigned complement = p[3] | p[4] << 8;
    return (length ^ complement) == 0xFFFF;
  }
  if (type == 1) return plausibleFixed(p, n);
  // Dynamic: HLIT, HDIST and HCLEN, then HCLEN + 4 lengths of 3 bits of the
  // code-length code, which zlib takes only when complete.
  if (n < 10) return true;
  const auto bits = [&](unsigned at, unsigned count) {
    unsigned value = 0;
    for (unsigned k = 0; k < count; ++k) value |= ((p[(at + k) >> 3] >> ((at + k) & 7)) & 1u) << k;
    return value;
  };
  if (bits(3, 5) > 29 || bits(8, 5) > 29) return false;
  const unsigned lengths = bits(13, 4) + 4;
  int space = 0;  // in 128ths
  for (unsigned k = 0; k < lengths; ++k) {
    if (const unsigned length = bits(17 + 3 * k, 3)) space += 128 >> length;
  }
  return space == 128;
}

enum class Header { None, Zlib, Gzip };

Header headerAt(const unsigned char* p, std::size_t n) {
  if (n >= 4 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 && (p[3] & 0xE0) == 0) {
    return Header::Gzip;
  }
  if (n < 2 || (p[0] & 0x8F) != 0x08 || (p[1] & 0x20) != 0) return Header::None;
  if (((static_cast<unsigned>(p[0]) << 8) | p[1]) % 31 != 0) return Header::None;
  return plausibleBlock(p + 2, n - 2) ? Header::Zlib : Header::None;
}

#ifdef MABREL_ZLIB_AVX2
// The candidate search of ZlibProbe::scan, 32 positions at a time on
// processors that have AVX2 (asked once at run time): positions [k, end) of
// p[0, n), calling check(position) for each candidate; returns where it
// stopped.
template <class Check>
__attribute__((target("avx2"))) std::size_t scanAvx2(const unsigned char* p, std::size_t k,
                                                    std::size_t end, std::size_t n, Check& check) {
  const __m256i methodMask = _mm256_set1_epi8(static_cast<char>(0x8F));
  const __m256i method = _mm256_set1_epi8(0x08);
  const __m256i dictionary = _mm256_set1_epi8(0x20);
  const __m256i gzip = _mm256_set1_epi8(0x1F);
  const __m256i gzipSecond = _mm256_set1_epi8(static_cast<char>(0x8B));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i reciprocal = _mm256_set1_epi16(2115);
  const __m256i thirtyOne = _mm256_set1_epi16(31);
  for (; k < end && k + 33 <= n; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
    __m256i z = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, methodMask), method),
                                 _mm256_cmpeq_epi8(_mm256_and_si256(w, dictionary), zero));
    const __m256i g =
        _mm256_and_si256(_mm256_cmpeq_epi8(v, gzip), _mm256_cmpeq_epi8(w, gzipSecond));
    // 8 * CMF + FLG a multiple of 31, as in scan's SSE2 loop, in 16-bit
    // lanes; unpacking and packing work within each 128-bit half, so the
    // bytes come back in their order.
    const __m256i yLow = _mm256_add_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(v, zero), 3),
                                          _mm256_unpacklo_epi8(w, zero));
    const __m256i yHigh = _mm256_add_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(v, zero), 3),
                                           _mm256_unpackhi_epi8(w, zero));
    const __m256i qLow = _mm256_mulhi_epu16(yLow, reciprocal);
    const __m256i qHigh = _mm256_mulhi_epu16(yHigh, reciprocal);
    z = _mm256_and_si256(
        z, _mm256_packs_epi16(
               _mm256_cmpeq_epi16(_mm256_sub_epi16(yLow, _mm256_mullo_epi16(qLow, thirtyOne)), zero),
               _mm256_cmpeq_epi16(_mm256_sub_epi16(yHigh, _mm256_mullo_epi16(qHigh, thirtyOne)),
                                  zero)));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(z, g)));
    while (mask) {
      const std::size_t at = k + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at < end) check(at);
      mask &= mask - 1;
    }
  }
  return k;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

class ZlibProbe final : public StreamProbe {
 public:
  ZlibProbe() : out_(std::make_unique<unsigned char[]>(kOutput)) {}
  ~ZlibProbe() override {
    for (auto& i : inflaters_) {
      if (i.ready) inflateEnd(&i.z);
    }
  }

  void feed(std::int64_t offset, std::string_view bytes, ProbeTarget& target) override {
    for (auto& i : inflaters_) {
      if (i.open) push(i, bytes, target);
    }
    if (bytes.size() < kSmallPiece) {
      if (pending_.empty()) pendingAt_ = offset;
      pending_.append(bytes);
      if (pending_.size() > kLookahead) {
        const std::size_t checked = pending_.size() - kLookahead;
        scanPending(checked, target);
        pending_.erase(0, checked);
        pendingAt_ += static_cast<std::int64_t>(checked);
      }
      return;
    }
    if (!pending_.empty()) {
      std::string joint = pending_;
      joint.append(bytes.substr(0, kLookahead));
      const auto* j = reinterpret_cast<const unsigned char*>(joint.data());
      for (std::size_t k = 0; k < pending_.size(); ++k) {
        const Header h = headerAt(j + k, joint.size() - k);
        if (h == Header::None) continue;
        if (Inflater* i = begin(h, pendingAt_ + static_cast<std::int64_t>(k))) {
          push(*i, std::string_view(pending_).substr(k), target);
          if (i->open) push(*i, bytes, target);
        }
      }
      pending_.clear();
    }
    const std::size_t end = bytes.size() - kLookahead;
    scan(bytes, offset, end, target);
    pending_.assign(bytes.substr(end));
    pendingAt_ = offset + static_cast<std::int64_t>(end);
  }

  void finish(ProbeTarget& target) override {
    scanPending(pending_.size(), target);
    pending_.clear();
    for (auto& i : inflaters_) {
      if (i.open) close(i, "the stream ends before its compressed data does", target);
    }
    if (givenUp_ > 0) {
      target.note({Note::Kind::Unreadable, "", -1, givenUp_,
                   "zlib: candidate streams given up, " + std::to_string(kMaxOpen) +
                       " being inflated at once"});
    }
  }

 private:
  struct Inflater {
    z_stream z{};
    bool ready = false;  // inflateInit2 done
    bool open = false;
    std::int64_t at = 0;
    std::string head;  // output held until the stream is kept or dropped
    bool kept = false;
    ProbeSink* sink = nullptr;
  };

  void scanPending(std::size_t positions, ProbeTarget& target) {
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    for (std::size_t k = 0; k < positions; ++k) {
      const Header h = headerAt(p + k, pending_.size() - k);
      if (h == Header::None) continue;
      if (Inflater* i = begin(h, pendingAt_ + static_cast<std::int64_t>(k))) {
        push(*i, std::string_view(pending_).substr(k), target);
      }
    }
  }

  // Checks positions [0, end) of `bytes`, each with all its bytes behind it.
  void scan(std::string_view bytes, std::int64_t offset, std::size_t end, ProbeTarget& target) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const auto check = [&](std::size_t k) {
      const Header h = headerAt(p + k, n - k);
      if (h == Header::None) return;
      if (Inflater* i = begin(h, offset + static_cast<std::int64_t>(k))) {
        push(*i, bytes.substr(k), target);
      }
    };
    std::size_t k = 0;
#ifdef MABREL_ZLIB_AVX2
    if (haveAvx2()) k = scanAvx2(p, k, end, n, check);
#endif
#if defined(__SSE2__)
    // Sixteen positions at a time: a zlib method byte whose next byte has no
    // dictionary flag and makes the header check, or gzip's first two bytes.
    const __m128i methodMask = _mm_set1_epi8(static_cast<char>(0x8F));
    const __m128i method = _mm_set1_epi8(0x08);
    const __m128i dictionary = _mm_set1_epi8(0x20);
    const __m128i gzip = _mm_set1_epi8(0x1F);
    const __m128i gzipSecond = _mm_set1_epi8(static_cast<char>(0x8B));
    const __m128i zero = _mm_setzero_si128();
    const __m128i reciprocal = _mm_set1_epi16(2115);  // 65536 / 31, rounded up
    const __m128i thirtyOne = _mm_set1_epi16(31);
    // Whether 256 * CMF + FLG, that is 8 * CMF + FLG, is a multiple of 31,
    // in 16-bit lanes: q = y * 2115 >> 16 is y / 31 whenever 31 divides y.
    const auto checked = [&](__m128i cmf, __m128i flg) {
      const __m128i y = _mm_add_epi16(_mm_slli_epi16(cmf, 3), flg);
      const __m128i q = _mm_mulhi_epu16(y, reciprocal);
      return _mm_cmpeq_epi16(_mm_sub_epi16(y, _mm_mullo_epi16(q, thirtyOne)), zero);
    };
    for (; k < end && k + 17 <= n; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
      __m128i z = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, methodMask), method),
                                _mm_cmpeq_epi8(_mm_and_si128(w, dictionary), zero));
      const __m128i g = _mm_and_si128(_mm_cmpeq_epi8(v, gzip), _mm_cmpeq_epi8(w, gzipSecond));
      z = _mm_and_si128(z, _mm_packs_epi16(checked(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(w, zero)),
                                           checked(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(w, zero))));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(z, g)));
      while (mask) {
        const std::size_t at = k + static_cast<std::size_t>(__builtin_ctz(mask));
        if (at < end) check(at);
        mask &= mask - 1;
      }
    }
#endif
    for (; k < end; ++k) {
      if ((p[k] & 0x8F) == 0x08 || p[k] == 0x1F) check(k);
    }
  }

  Inflater* begin(Header header, std::int64_t at) {
    Inflater* free = nullptr;
    Inflater* least = nullptr;  // of those not yet kept, the one with least output
    for (auto& i : inflaters_) {
      if (!i.open) {
        free = &i;
        break;
      }
      if (!i.kept && (!least || i.head.size() < least->head.size())) least = &i;
    }
    if (!free && least) {
      least->open = false;  // a kept stream is never given up for a new one
      ++givenUp_;
      free = least;
    }
    if (!free) {
      ++givenUp_;
      return nullptr;
    }
    const int bits = header == Header::Gzip ? 31 : 15;
    if (!free->ready) {
      if (inflateInit2(&free->z, bits) != Z_OK) return nullptr;
      free->ready = true;
    } else if (inflateReset2(&free->z, bits) != Z_OK) {
      return nullptr;
    }
    free->open = true;
    free->at = at;
    free->head.clear();
    free->kept = false;
    free->sink = nullptr;
    return free;
  }

  void push(Inflater& i, std::string_view bytes, ProbeTarget& target) {
    while (i.open && !bytes.empty()) {
      // A stream not yet kept gets no more than kFalseInput in all, so that
      // it is dropped at the same byte however the stream is cut.
      std::size_t take = bytes.size();
      if (!i.kept) take = std::min<std::size_t>(take, kFalseInput - i.z.total_in);
      i.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      i.z.avail_in = static_cast<uInt>(take);
      int status = Z_OK;
      while (i.open && i.z.avail_in > 0 && status == Z_OK) {
        i.z.next_out = out_.get();
        i.z.avail_out = static_cast<uInt>(kOutput);
        status = inflate(&i.z, Z_NO_FLUSH);
        const std::size_t produced = kOutput - i.z.avail_out;
        if (produced > 0) deliver(i, produced, target);
      }
      if (!i.open) return;
      bytes.remove_prefix(take - i.z.avail_in);
      if (status == Z_STREAM_END) {
        close(i, nullptr, target);
      } else if (status != Z_OK) {
        close(i, i.z.msg ? i.z.msg : "inflate failed", target);
      } else if (!i.kept && i.z.total_in >= kFalseInput) {
        i.open = false;  // takes much and gives little: no stream of ours
      }
    }
  }

  void deliver(Inflater& i, std::size_t produced, ProbeTarget& target) {
    const std::string_view bytes(reinterpret_cast<const char*>(out_.get()), produced);
    if (!i.kept) {
      i.head.append(bytes);
      if (i.head.size() >= kKeepOutput) keep(i, target);
      return;
    }
    if (i.sink && !i.sink->write(bytes)) {
      i.sink = nullptr;
      i.open = false;  // the limit: the walk has noted it
    }
  }

  void keep(Inflater& i, ProbeTarget& target) {
    i.kept = true;
    i.sink = target.begin("@" + std::to_string(i.at), i.at);
    if (!i.sink || !i.sink->write(i.head)) {
      i.sink = nullptr;
      i.open = false;
    }
    i.head.clear();
    i.head.shrink_to_fit();
  }

  // The stream has ended, cleanly (`error` null) or not.
  void close(Inflater& i, const char* error, ProbeTarget& target) {
    if (!i.kept && i.head.find("\xFF\xD8\xFF") != std::string::npos) keep(i, target);
    if (i.kept && i.open && error) {
      target.note({Note::Kind::Stopped, "@" + std::to_string(i.at), -1, 1,
                   std::string("zlib: ") + error});
    }
    i.open = false;
  }

  std::array<Inflater, kMaxOpen> inflaters_;
  std::unique_ptr<unsigned char[]> out_;
  std::string pending_;
  std::int64_t pendingAt_ = 0;
  std::int64_t givenUp_ = 0;
};

}  // namespace

std::unique_ptr<StreamProbe> ZlibProbeLayer::start() const {
  return std::make_unique<ZlibProbe>();
}

}  // namespace mabrel
