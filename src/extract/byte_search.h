// The byte searches the scanners spend their time in, with the wide compares
// the processor offers, chosen once at run time: AVX-512 (64 bytes to a
// compare, into a mask register), AVX2 (32 bytes), else SSE2, else a byte at
// a time. Every width finds the same bytes; each search uses the one that
// measured fastest (see findEntropyEnd), and the tests hold every width this
// processor runs to the byte-at-a-time search.
#pragma once

#include <cstdint>

namespace mabrel {

enum class SearchWidth { Bytes, Sse2, Avx2, Avx512 };

// The widest this processor runs (and this build has).
SearchWidth widestSearch();

// The first i in [0, count) with data[i] == a and data[i + 1] == b, or -1;
// data[count] must be readable.
std::int64_t findBytePair(const unsigned char* data, std::int64_t count, unsigned char a,
                          unsigned char b);

// The first i in [0, count) where data[i] is FF and data[i + 1] neither 00
// nor D0-D7 (what ends entropy-coded data), or count if none. An FF at
// count - 1, whose follower is not in view, counts; nothing from count on
// is read.
std::int64_t findEntropyEnd(const unsigned char* data, std::int64_t count);

// The same, at a given width (at most widestSearch()): for the tests, which
// hold each width to the others.
std::int64_t findBytePairAt(SearchWidth width, const unsigned char* data, std::int64_t count,
                            unsigned char a, unsigned char b);
std::int64_t findEntropyEndAt(SearchWidth width, const unsigned char* data, std::int64_t count);

}  // namespace mabrel
