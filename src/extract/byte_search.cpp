/*
 * Finds a byte pair, or the marker that ends entropy-coded data, with each search written at four
 * widths. The wide versions compare whole blocks, turn the lanes into a bit mask and take its
 * lowest set bit as the first hit; what is left after the last full block goes to the byte loop.
 * The pair search may read data[count] and the entropy search may not, so their loop bounds differ
 * by one. The processor is asked once which widths it runs, and the public functions pick a
 * version from that.
 */
#include "extract/byte_search.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define MABREL_X86 1
#include <immintrin.h>
#endif

namespace mabrel {
namespace {

using Offset = std::int64_t;
using Byte = unsigned char;

// Masking with F8 folds D0 to D7 onto D0: D3 gives D0 and does not end the data, while D9 gives D8
// and does. A second FF ends it too. Reads q[1], so the caller must know that byte is in view.
bool endsData(const Byte* q) { return q[0] == 0xFF && q[1] != 0x00 && (q[1] & 0xF8) != 0xD0; }

Offset pairBytes(const Byte* data, Offset count, Byte a, Byte b) {
  for (Offset i = 0; i < count; ++i) {
    // The follower is read only after a match on `a`, so data[count] is touched only when the last
    // byte matches.
    if (data[i] == a && data[i + 1] == b) return i;
  }
  return -1;
}

// From `i` on, a byte at a time; the FF's follower at count is not judged.
Offset entropyEndBytes(const Byte* data, Offset i, Offset count) {
  for (; i < count; ++i) {
    const void* ff = std::memchr(data + i, 0xFF, static_cast<std::size_t>(count - i));
    if (!ff) return count;
    // Jumps to the FF found; if it does not end the data, the loop's ++i resumes the search just
    // after it.
    i = static_cast<const Byte*>(ff) - data;
    // The bound is tested first so that data[count] is never read. With count 4 and 12 FF 00 FF,
    // the FF at 1 is stuffed and the one at 3 is returned unjudged.
    if (i + 1 == count || endsData(data + i)) return i;
  }
  return count;
}

// Turns an index within the tail into one within the whole data. A miss must stay -1: added to i =
// 64 it would look like a hit at 63.
Offset rest(Offset i, Offset found) { return found < 0 ? -1 : i + found; }

#ifdef MABREL_X86
__attribute__((target("sse2"))) Offset pairSse2(const Byte* data, Offset count, Byte a, Byte b) {
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  Offset i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // The same block one byte on, so lane k holds the follower of lane k in `first`. Its last byte
    // is at most data[count], which the caller keeps readable.
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const int mask =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, va), _mm_cmpeq_epi8(second, vb)));
    // Bit k stands for byte i + k, so the lowest set bit is the first match: mask 0x0108 gives i +
    // 3.
    if (mask != 0) return i + std::countr_zero(static_cast<unsigned>(mask));
  }
  return rest(i, pairBytes(data + i, count - i, a, b));
}

// Lambdas do not take on their function's target: the wider steps are
// functions of their own, inlined.
#define MABREL_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define MABREL_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// Lane i all ones when at[i] == a and at[i + 1] == b.
MABREL_AVX2 __m256i pairsAvx2(const Byte* at, __m256i va, __m256i vb) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  return _mm256_and_si256(_mm256_cmpeq_epi8(first, va), _mm256_cmpeq_epi8(second, vb));
}

__attribute__((target("avx2"))) Offset pairAvx2(const Byte* data, Offset count, Byte a, Byte b) {
  const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
  const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
  Offset i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m256i low = pairsAvx2(data + i, va, vb);
    const __m256i high = pairsAvx2(data + i + 32, va, vb);
    const __m256i any = _mm256_or_si256(low, high);
    // testz gives 1 when no bit is set, so one branch covers 64 positions.
    if (_mm256_testz_si256(any, any)) continue;
    // Going through 32 unsigned bits keeps a hit in lane 31 from spreading its sign into the upper
    // half. A first hit in lane 5 of `high` becomes bit 37.
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))}
                                   << 32;
    return i + std::countr_zero(mask);
  }
  return rest(i, pairBytes(data + i, count - i, a, b));
}

MABREL_AVX512 __mmask64 pairsAvx512(const Byte* at, __m512i va, __m512i vb) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), va) &
         _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at + 1), vb);
}

__attribute__((target("avx512f,avx512bw"))) Offset pairAvx512(const Byte* data, Offset count,
                                                              Byte a, Byte b) {
  const __m512i va = _mm512_set1_epi8(static_cast<char>(a));
  const __m512i vb = _mm512_set1_epi8(static_cast<char>(b));
  Offset i = 0;
  // Two compares to a test: the loop's own work is then less than the loads.
  for (; i + 128 <= count; i += 128) {
    const __mmask64 low = pairsAvx512(data + i, va, vb);
    const __mmask64 high = pairsAvx512(data + i + 64, va, vb);
    if ((low | high) == 0) continue;
    // `low` holds the earlier bytes, so it is asked first; a hit only in lane 3 of `high` gives i
    // + 67.
    return low ? i + std::countr_zero(low) : i + 64 + std::countr_zero(high);
  }
  // Fewer than 128 bytes are left here, so this runs at most once and leaves under 64 for the byte
  // loop.
  for (; i + 64 <= count; i += 64) {
    if (const __mmask64 m = pairsAvx512(data + i, va, vb)) return i + std::countr_zero(m);
  }
  return rest(i, pairBytes(data + i, count - i, a, b));
}

__attribute__((target("sse2"))) Offset entropyEndSse2(const Byte* data, Offset count) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i zero = _mm_setzero_si128();
  const __m128i restartMask = _mm_set1_epi8(static_cast<char>(0xF8));
  const __m128i restart = _mm_set1_epi8(static_cast<char>(0xD0));
  // Lane i all ones when at[i] is an FF that ends the data.
  const auto ends = [&](const Byte* at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i stuffed = _mm_or_si128(_mm_cmpeq_epi8(next, zero),
                                         _mm_cmpeq_epi8(_mm_and_si128(next, restartMask), restart));
    // andnot inverts its first operand: lanes that are FF and not stuffed or a restart marker
    // remain.
    return _mm_andnot_si128(stuffed, _mm_cmpeq_epi8(here, ff));
  };
  const auto bits = [](__m128i lanes) {
    // Widened to 64 bits because the masks of the later quarters are shifted by up to 48.
    return static_cast<std::uint64_t>(_mm_movemask_epi8(lanes));
  };
  Offset i = 0;
  // 65 rather than 64, because the last lane's follower is q[64] and must lie below count. With
  // count 64 everything goes to the byte loop.
  for (; count - i >= 65; i += 64) {
    const Byte* q = data + i;
    const __m128i a = ends(q);
    const __m128i b = ends(q + 16);
    const __m128i c = ends(q + 32);
    const __m128i d = ends(q + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    return i + std::countr_zero(bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48);
  }
  // Takes the full data and a start index, so its result needs no rest(), and a miss is already
  // count.
  return entropyEndBytes(data, i, count);
}

// Bits set for the FFs among `marks` (32 lanes from at) that end the data;
// at[32] is read.
MABREL_AVX2 std::uint32_t endsAvx2(__m256i marks, const Byte* at) {
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  const __m256i stuffed = _mm256_or_si256(
      _mm256_cmpeq_epi8(next, _mm256_setzero_si256()),
      _mm256_cmpeq_epi8(_mm256_and_si256(next, _mm256_set1_epi8(static_cast<char>(0xF8))),
                        _mm256_set1_epi8(static_cast<char>(0xD0))));
  // `marks` must come from the 32 bytes at `at` itself, or FFs would be paired with the wrong
  // followers.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(stuffed, marks)));
}

__attribute__((target("avx2"))) Offset entropyEndAvx2(const Byte* data, Offset count) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  Offset i = 0;
  for (; count - i >= 65; i += 64) {
    const Byte* q = data + i;
    const __m256i low =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), ff);
    const __m256i high =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)), ff);
    // Every lane judged, as in the AVX-512 search below.
    const std::uint64_t mask = endsAvx2(low, q) | std::uint64_t{endsAvx2(high, q + 32)} << 32;
    if (mask) return i + std::countr_zero(mask);
  }
  return entropyEndBytes(data, i, count);
}

MABREL_AVX512 __mmask64 marksAvx512(const Byte* at) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), _mm512_set1_epi8(static_cast<char>(0xFF)));
}

// The FFs among `ffs` (64 lanes from at) that end the data; at[64] is read.
MABREL_AVX512 __mmask64 endsAvx512(const Byte* at, __mmask64 ffs) {
  const __m512i next = _mm512_loadu_si512(at + 1);
  // testn sets the bit of each lane that is zero, here a stuffed 00; the compare adds D0 to D7.
  const __mmask64 stuffed =
      _mm512_testn_epi8_mask(next, next) |
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(next, _mm512_set1_epi8(static_cast<char>(0xF8))),
                             _mm512_set1_epi8(static_cast<char>(0xD0)));
  return ffs & ~stuffed;
}

__attribute__((target("avx512f,avx512bw"))) Offset entropyEndAvx512(const Byte* data,
                                                                    Offset count) {
  // A block of 128 asks for 129 bytes, since the follower of its last lane is data[i + 128].
  Offset i = 0;
  // Every lane is judged, with no branch on whether an FF is there at all:
  // in entropy-coded data one comes every few hundred bytes (stuffed with a
  // 00), too often for that branch to be guessed right.
  for (; count - i >= 129; i += 128) {
    const __mmask64 low = endsAvx512(data + i, marksAvx512(data + i));
    const __mmask64 high = endsAvx512(data + i + 64, marksAvx512(data + i + 64));
    if ((low | high) == 0) continue;
    return low ? i + std::countr_zero(low) : i + 64 + std::countr_zero(high);
  }
  for (; count - i >= 65; i += 64) {
    if (const __mmask64 e = endsAvx512(data + i, marksAvx512(data + i))) {
      return i + std::countr_zero(e);
    }
  }
  return entropyEndBytes(data, i, count);
}

SearchWidth detect() {
  // Makes the feature checks below valid even if a search runs before the constructors have.
  __builtin_cpu_init();
  // Both features are required because the 512-bit functions are compiled for both. The order from
  // widest to narrowest makes the first match the widest.
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) {
    return SearchWidth::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return SearchWidth::Avx2;
  if (__builtin_cpu_supports("sse2")) return SearchWidth::Sse2;
  return SearchWidth::Bytes;
}
#else
SearchWidth detect() { return SearchWidth::Bytes; }
#endif

}  // namespace

SearchWidth widestSearch() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const SearchWidth widest = detect();
  return widest;
}

// The width is not checked against the processor: one above widestSearch() would run instructions
// it lacks.
std::int64_t findBytePairAt(SearchWidth width, const unsigned char* data, std::int64_t count,
                            unsigned char a, unsigned char b) {
  switch (width) {
#ifdef MABREL_X86
    case SearchWidth::Avx512:
      return pairAvx512(data, count, a, b);
    case SearchWidth::Avx2:
      return pairAvx2(data, count, a, b);
    case SearchWidth::Sse2:
      return pairSse2(data, count, a, b);
#endif
    // Takes Bytes, and every width in a build without the x86 versions.
    default:
      return pairBytes(data, count, a, b);
  }
}

std::int64_t findEntropyEndAt(SearchWidth width, const unsigned char* data, std::int64_t count) {
  switch (width) {
#ifdef MABREL_X86
    case SearchWidth::Avx512:
      return entropyEndAvx512(data, count);
    case SearchWidth::Avx2:
      return entropyEndAvx2(data, count);
    case SearchWidth::Sse2:
      return entropyEndSse2(data, count);
#endif
    default:
      // Starts at 0, as no wide loop has gone ahead of it here.
      return entropyEndBytes(data, 0, count);
  }
}

std::int64_t findBytePair(const unsigned char* data, std::int64_t count, unsigned char a,
                          unsigned char b) {
  return findBytePairAt(widestSearch(), data, count, a, b);
}

std::int64_t findEntropyEnd(const unsigned char* data, std::int64_t count) {
  // AVX2 even where AVX-512 runs: on AMD's Zen 4 (which splits AVX-512 into
  // two halves) the AVX-512 search took half as long again as AVX2's.
  static const SearchWidth width =
      widestSearch() == SearchWidth::Avx512 ? SearchWidth::Avx2 : widestSearch();
  return findEntropyEndAt(width, data, count);
}

}  // namespace mabrel
