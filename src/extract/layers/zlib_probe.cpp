#include "extract/layers/zlib_probe.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MABREL_ZLIB_X86 1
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

// The bytes a block header check looks at (at most kLookahead - 2, those
// after zlib's two), read a word at a time: in place where 8 more bytes
// follow them, else from a copy with zeros after it, never past the bytes
// there.
class BlockBits {
 public:
  BlockBits(const unsigned char* p, std::size_t n) : from_(p) {
    if (n < kBlockBytes + 8) {
      std::memset(copy_, 0, sizeof copy_);
      std::memcpy(copy_, p, std::min(n, kBlockBytes));
      from_ = copy_;
    }
  }
  BlockBits(const BlockBits&) = delete;
  BlockBits& operator=(const BlockBits&) = delete;

  // `count` (at most 32) bits from bit `at` on (below 8 * kBlockBytes), the
  // first the least significant, as deflate stores them.
  std::uint32_t at(std::size_t at, unsigned count) const {
    const unsigned char* from = from_ + (at >> 3);
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, from, sizeof word);
    } else {
      for (int k = 7; k >= 0; --k) word = word << 8 | from[k];
    }
    return static_cast<std::uint32_t>((word >> (at & 7)) & ((std::uint64_t{1} << count) - 1));
  }

 private:
  static constexpr std::size_t kBlockBytes = kLookahead - 2;
  const unsigned char* from_;
  unsigned char copy_[kBlockBytes + 8];
};

// The fixed codes by their next 9 bits as read (the code's first bit the
// least significant): the symbol and the code's length.
struct FixedCode {
  std::uint16_t symbol;
  std::uint8_t length;
};
constexpr std::array<FixedCode, 512> kFixedCodes = [] {
  std::array<FixedCode, 512> table{};
  for (unsigned bits = 0; bits < 512; ++bits) {
    unsigned code = 0;
    const auto next = [&](unsigned k) { code = code << 1 | ((bits >> k) & 1); };
    for (unsigned k = 0; k < 7; ++k) next(k);
    if (code <= 23) {
      table[bits] = {static_cast<std::uint16_t>(256 + code), 7};
      continue;
    }
    next(7);
    if (code >= 48 && code <= 191) {
      table[bits] = {static_cast<std::uint16_t>(code - 48), 8};
    } else if (code >= 192 && code <= 199) {
      table[bits] = {static_cast<std::uint16_t>(280 + code - 192), 8};
    } else {
      next(8);  // 400-511: literals 144-255
      table[bits] = {static_cast<std::uint16_t>(code - 400 + 144), 9};
    }
  }
  return table;
}();

// Distance codes, five bits stored the first bit most significant, by the
// bits as read.
constexpr std::array<std::uint8_t, 32> kDistanceCodes = [] {
  std::array<std::uint8_t, 32> table{};
  for (unsigned bits = 0; bits < 32; ++bits) {
    unsigned code = 0;
    for (unsigned k = 0; k < 5; ++k) code = code << 1 | ((bits >> k) & 1);
    table[bits] = static_cast<std::uint8_t>(code);
  }
  return table;
}();

// Whether a block of the fixed codes at `p` (its header's three bits
// first) inflates its first symbols without an error: no code 286 or 287,
// no distance code 30 or 31, no distance beyond the bytes made so far. Most
// false headers fail here within a few bytes, without zlib's setting up.
// Running out of bytes, or reaching the block's end, counts as possible.
bool plausibleFixed(const unsigned char* p, std::size_t n) {
  static constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr std::uint16_t kDistanceBase[30] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  const std::size_t bitsThere = std::min<std::size_t>(n, kLookahead - 2) * 8;
  const BlockBits bits(p, n);
  std::size_t at = 3;
  std::uint32_t made = 0;
  for (int symbols = 0; symbols < 48; ++symbols) {
    // The longest symbol: 9 bits of code, 5 extra, 5 of distance, 13 extra.
    if (at + 32 > bitsThere) return true;
    const FixedCode code = kFixedCodes[bits.at(at, 9)];
    at += code.length;
    if (code.symbol < 256) {
      ++made;
      continue;
    }
    if (code.symbol == 256) return true;
    if (code.symbol > 285) return false;
    const unsigned lengthExtra = kLengthExtra[code.symbol - 257];
    const unsigned length = kLengthBase[code.symbol - 257] + bits.at(at, lengthExtra);
    at += lengthExtra;
    const unsigned distanceCode = kDistanceCodes[bits.at(at, 5)];
    at += 5;
    if (distanceCode >= 30) return false;
    const unsigned distanceExtra = distanceCode < 4 ? 0 : (distanceCode - 2) / 2;
    const unsigned distance = kDistanceBase[distanceCode] + bits.at(at, distanceExtra);
    at += distanceExtra;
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
  const BlockBits bits(p, n);
  if (bits.at(3, 5) > 29 || bits.at(8, 5) > 29) return false;
  const unsigned lengths = bits.at(13, 4) + 4;
  int space = 0;  // in 128ths
  for (unsigned k = 0; k < lengths; ++k) {
    if (const unsigned length = bits.at(17 + 3 * k, 3)) space += 128 >> length;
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

// Whether a header may begin with these two bytes: zlib's (deflate, a
// window of at most 32 KiB, no preset dictionary, 256 * CMF + FLG a
// multiple of 31) or gzip's first two. The candidate search finds exactly
// the positions where this holds, at every width; headerAt judges the rest.
bool candidate(unsigned char cmf, unsigned char flg) {
  if (cmf == 0x1F) return flg == 0x8B;
  return (cmf & 0x8F) == 0x08 && (flg & 0x20) == 0 &&
         ((static_cast<unsigned>(cmf) << 8) | flg) % 31 == 0;
}

// The wide searches test the header check within bytes, without widening
// to 16 bits. For CMF = 16c + 8 (c the window, 0-7) and FLG = 64h + 32d + a
// (h 0-3, d the dictionary flag, a 0-31), 256 * CMF + FLG is congruent
// modulo 31 to 4c + 2 + 2h + 32d + a, since 256, 128, 64 and 32 are 8, 4, 2
// and 1. With d clear it is a multiple of 31 exactly when a is
// R(4c + 2h), where R(s) = (29 - s) mod 31, which is never 0 (s is even
// and at most 34, so a cannot be 31 instead): so FLG & 0x3F == R(4c + 2h)
// tests the flag and the check at once. R(s) is min(29 - s, 60 - s) in
// unsigned bytes (29 - s wraps to above 200 for s over 29), or a table
// lookup by c and h (which gives all of FLG: h << 6 | R).

// Calls found for the bits of `mask` (bit i: position k + i) below end.
template <class Found>
void foundIn(std::uint64_t mask, std::size_t k, std::size_t end, Found& found) {
  while (mask) {
    const std::size_t at = k + static_cast<std::size_t>(std::countr_zero(mask));
    if (at >= end) return;
    found(at);
    mask &= mask - 1;
  }
}

// Steps of `width` positions from k on, while the step's bytes (one past
// the positions) lie in p[0, n); returns where they stopped. The steps
// without a candidate run in a loop of their own, which calls nothing:
// around a call, the compiler keeps the vectors in memory instead of
// registers.
#define MABREL_ZLIB_STEPS(width, step)                      \
  while (k < end && k + (width) + 1 <= n) {                 \
    std::uint64_t mask = 0;                                 \
    for (; k < end && k + (width) + 1 <= n; k += (width)) { \
      mask = (step);                                        \
      if (mask) break;                                      \
    }                                                       \
    if (!mask) break;                                       \
    foundIn(mask, k, end, found);                           \
    k += (width);                                           \
  }                                                         \
  return k

#ifdef MABREL_ZLIB_X86
// Lambdas do not take on their function's target: the steps are functions
// of their own, inlined.
#define MABREL_ZLIB_SSE2 __attribute__((target("sse2"), always_inline)) inline
#define MABREL_ZLIB_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define MABREL_ZLIB_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline
// Keeps each step's two vectors in registers: left alone, GCC reads the
// bytes again for each operation that takes them, and the loads (most of
// them split across two cache lines) then cost more than the arithmetic
// (a fifth of the AVX-512 steps' time).
#define MABREL_ZLIB_IN_REGISTERS(v, w) asm("" : "+x"(v), "+x"(w))
#define MABREL_ZLIB_VBMI \
  __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline

// Bit i set when position i of the 16 from `at` is a candidate; at[16] is
// read.
MABREL_ZLIB_SSE2 std::uint64_t stepSse2(const unsigned char* at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  MABREL_ZLIB_IN_REGISTERS(v, w);
  // s = 4c + 2h: bits 4-6 of CMF and 6-7 of FLG, shifted within each byte.
  const __m128i s = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(v, 2), _mm_set1_epi8(0x1C)),
                                 _mm_and_si128(_mm_srli_epi16(w, 5), _mm_set1_epi8(0x06)));
  const __m128i r =
      _mm_min_epu8(_mm_sub_epi8(_mm_set1_epi8(29), s), _mm_sub_epi8(_mm_set1_epi8(60), s));
  const __m128i zlib = _mm_and_si128(
      _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0x8F))), _mm_set1_epi8(0x08)),
      _mm_cmpeq_epi8(_mm_and_si128(w, _mm_set1_epi8(0x3F)), r));
  const __m128i gzip = _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x1F)),
                                     _mm_cmpeq_epi8(w, _mm_set1_epi8(static_cast<char>(0x8B))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(zlib, gzip)));
}

MABREL_ZLIB_AVX2 std::uint64_t stepAvx2(const unsigned char* at) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  MABREL_ZLIB_IN_REGISTERS(v, w);
  const __m256i s =
      _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(v, 2), _mm256_set1_epi8(0x1C)),
                      _mm256_and_si256(_mm256_srli_epi16(w, 5), _mm256_set1_epi8(0x06)));
  const __m256i r = _mm256_min_epu8(_mm256_sub_epi8(_mm256_set1_epi8(29), s),
                                    _mm256_sub_epi8(_mm256_set1_epi8(60), s));
  const __m256i zlib = _mm256_and_si256(
      _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(0x8F))),
                        _mm256_set1_epi8(0x08)),
      _mm256_cmpeq_epi8(_mm256_and_si256(w, _mm256_set1_epi8(0x3F)), r));
  const __m256i gzip =
      _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x1F)),
                       _mm256_cmpeq_epi8(w, _mm256_set1_epi8(static_cast<char>(0x8B))));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(zlib, gzip)));
}

// 64 positions, the tests chained through mask registers.
MABREL_ZLIB_AVX512 std::uint64_t stepAvx512(const unsigned char* at) {
  __m512i v = _mm512_loadu_si512(at);
  __m512i w = _mm512_loadu_si512(at + 1);
  MABREL_ZLIB_IN_REGISTERS(v, w);
  const __m512i s =
      _mm512_add_epi8(_mm512_and_si512(_mm512_srli_epi16(v, 2), _mm512_set1_epi8(0x1C)),
                      _mm512_and_si512(_mm512_srli_epi16(w, 5), _mm512_set1_epi8(0x06)));
  const __m512i r = _mm512_min_epu8(_mm512_sub_epi8(_mm512_set1_epi8(29), s),
                                    _mm512_sub_epi8(_mm512_set1_epi8(60), s));
  const __mmask64 method = _mm512_cmpeq_epi8_mask(
      _mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(0x8F))), _mm512_set1_epi8(0x08));
  const __mmask64 zlib =
      _mm512_mask_cmpeq_epi8_mask(method, _mm512_and_si512(w, _mm512_set1_epi8(0x3F)), r);
  const __mmask64 gzip =
      _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x1F)), w,
                                  _mm512_set1_epi8(static_cast<char>(0x8B)));
  return zlib | gzip;
}

// FLG as the check wants it, by c | h << 3 (bit 5 of the index ignored,
// bits 6 and 7 not read): h << 6 | R(4c + 2h).
alignas(64) constexpr std::array<unsigned char, 64> kFlags = [] {
  std::array<unsigned char, 64> t{};
  for (unsigned j = 0; j < 64; ++j) {
    const unsigned c = j & 7, h = (j >> 3) & 3, s = 4 * c + 2 * h;
    t[j] = static_cast<unsigned char>(h << 6 | (s <= 29 ? 29 - s : 60 - s));
  }
  return t;
}();

// The same with a byte permute (AVX512_VBMI) looking FLG up in kFlags.
MABREL_ZLIB_VBMI std::uint64_t stepVbmi(const unsigned char* at, __m512i flags) {
  __m512i v = _mm512_loadu_si512(at);
  __m512i w = _mm512_loadu_si512(at + 1);
  MABREL_ZLIB_IN_REGISTERS(v, w);
  // c from bits 4-6 of CMF into bits 0-2, h from bits 6-7 of FLG into 3-4.
  const __m512i index = _mm512_ternarylogic_epi32(_mm512_srli_epi16(v, 4), _mm512_srli_epi16(w, 3),
                                                  _mm512_set1_epi8(0x07), 0xE4);  // C ? A : B
  const __mmask64 method = _mm512_cmpeq_epi8_mask(
      _mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(0x8F))), _mm512_set1_epi8(0x08));
  // The maskz form: the plain one leaves GCC 12 warning of its undefined
  // source.
  const __mmask64 zlib = _mm512_mask_cmpeq_epi8_mask(
      method, w, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, flags));
  const __mmask64 gzip =
      _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x1F)), w,
                                  _mm512_set1_epi8(static_cast<char>(0x8B)));
  return zlib | gzip;
}

template <class Found>
__attribute__((target("sse2"))) std::size_t candidatesSse2(const unsigned char* p, std::size_t k,
                                                           std::size_t end, std::size_t n,
                                                           Found& found) {
  MABREL_ZLIB_STEPS(16, stepSse2(p + k));
}

template <class Found>
__attribute__((target("avx2"))) std::size_t candidatesAvx2(const unsigned char* p, std::size_t k,
                                                           std::size_t end, std::size_t n,
                                                           Found& found) {
  MABREL_ZLIB_STEPS(32, stepAvx2(p + k));
}

template <class Found>
__attribute__((target("avx512f,avx512bw"))) std::size_t candidatesAvx512(
    const unsigned char* p, std::size_t k, std::size_t end, std::size_t n, Found& found) {
  MABREL_ZLIB_STEPS(64, stepAvx512(p + k));
}

template <class Found>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t candidatesVbmi(
    const unsigned char* p, std::size_t k, std::size_t end, std::size_t n, Found& found) {
  const __m512i flags = _mm512_load_si512(kFlags.data());
  MABREL_ZLIB_STEPS(64, stepVbmi(p + k, flags));
}
#endif

// Positions [0, end) of p[0, n), end < n, with `search` (one this processor
// runs), then a byte at a time where the last step would read p[n].
template <class Found>
void searchCandidates(ZlibSearch search, const unsigned char* p, std::size_t end, std::size_t n,
                      Found& found) {
  std::size_t k = 0;
#ifdef MABREL_ZLIB_X86
  switch (search) {
    case ZlibSearch::Avx512Vbmi:
      k = candidatesVbmi(p, k, end, n, found);
      break;
    case ZlibSearch::Avx512:
      k = candidatesAvx512(p, k, end, n, found);
      break;
    case ZlibSearch::Avx2:
      k = candidatesAvx2(p, k, end, n, found);
      break;
    case ZlibSearch::Sse2:
      k = candidatesSse2(p, k, end, n, found);
      break;
    case ZlibSearch::Bytes:
      break;
  }
#else
  (void)search;
  (void)n;
#endif
  for (; k < end; ++k) {
    if (candidate(p[k], p[k + 1])) found(k);
  }
}

// The widest search measured the fastest: on AMD's Zen 4 (which runs
// AVX-512 in two halves), over pictures held in cache, the permute's steps
// took three quarters of the time of AVX-512BW's, and those 70% of AVX2's.
// Processors with AVX-512BW but not AVX512_VBMI are Intel's of the Skylake
// line, whose 512-bit units are whole.
ZlibSearch detectSearch() {
#ifdef MABREL_ZLIB_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return __builtin_cpu_supports("avx512vbmi") ? ZlibSearch::Avx512Vbmi : ZlibSearch::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return ZlibSearch::Avx2;
  if (__builtin_cpu_supports("sse2")) return ZlibSearch::Sse2;
#endif
  return ZlibSearch::Bytes;
}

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
    searchCandidates(widestZlibSearch(), p, end, n, check);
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

ZlibSearch widestZlibSearch() {
  static const ZlibSearch widest = detectSearch();
  return widest;
}

bool zlibFirstBlockPossible(const unsigned char* data, std::size_t size) {
  return plausibleBlock(data, size);
}

std::vector<std::size_t> zlibCandidatesAt(ZlibSearch search, const unsigned char* data,
                                          std::size_t end, std::size_t size) {
  std::vector<std::size_t> out;
  const auto found = [&](std::size_t k) { out.push_back(k); };
  searchCandidates(search, data, end, size, found);
  return out;
}

}  // namespace mabrel
