// The wide byte searches against the byte-at-a-time one, at every width this
// processor runs: every start and length around the vector widths, in data
// where the bytes sought are rare, common, and everywhere; the data placed
// against an unmapped page, so a read past what a search may touch faults.
#include "extract/byte_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mabrel {
namespace {

std::vector<SearchWidth> widths() {
  std::vector<SearchWidth> out = {SearchWidth::Bytes};
  for (const SearchWidth w : {SearchWidth::Sse2, SearchWidth::Avx2, SearchWidth::Avx512}) {
    if (static_cast<int>(w) <= static_cast<int>(widestSearch())) out.push_back(w);
  }
  return out;
}

const char* name(SearchWidth w) {
  switch (w) {
    case SearchWidth::Bytes:
      return "bytes";
    case SearchWidth::Sse2:
      return "SSE2";
    case SearchWidth::Avx2:
      return "AVX2";
    case SearchWidth::Avx512:
      return "AVX-512";
  }
  return "?";
}

// `size` bytes whose last one lies just before an unmapped page (where the
// system allows), so that reading past them faults.
class Fenced {
 public:
  explicit Fenced(std::size_t size) : size_(size) {
#ifndef _WIN32
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      base_ = static_cast<unsigned char*>(m);
      mprotect(base_ + span_ - page, page, PROT_NONE);
      data_ = base_ + span_ - page - size;
      return;
    }
#endif
    own_.resize(size);
    data_ = own_.data();
  }
  ~Fenced() {
#ifndef _WIN32
    if (base_) munmap(base_, span_);
#endif
  }
  Fenced(const Fenced&) = delete;
  Fenced& operator=(const Fenced&) = delete;
  unsigned char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  unsigned char* data_ = nullptr;
  unsigned char* base_ = nullptr;
  std::size_t span_ = 0;
  std::vector<unsigned char> own_;
};

struct Filler {
  const char* name;
  std::string (*make)(std::size_t size, std::mt19937& rng);
};

const Filler kFillers[] = {
    {"random",
     [](std::size_t n, std::mt19937& rng) {
       std::string s(n, '\0');
       for (char& c : s) c = static_cast<char>(rng());
       return s;
     }},
    // Entropy-coded data's kind: FFs stuffed with 00 or followed by restarts,
    // now and then an FF D9, an FF D8 FF or fill bytes.
    {"stuffed",
     [](std::size_t n, std::mt19937& rng) {
       static const char* const kPieces[] = {"\xFF",         "\xFF\xD0", "\xFF\xD7", "\xFF\xD9",
                                             "\xFF\xD8\xFF", "\xFF\xFF", "\xD8",     "\xD9"};
       std::string s;
       while (s.size() < n) {
         const unsigned r = rng() % 64;
         if (r < 8) {
           s += r == 0 ? std::string("\xFF", 1) : std::string(kPieces[r]);
         } else if (r < 24) {
           s += std::string("\xFF\x00", 2);
         } else {
           s += static_cast<char>(rng() % 0xF0);
         }
       }
       s.resize(n);
       return s;
     }},
    {"every byte FF", [](std::size_t n, std::mt19937&) { return std::string(n, '\xFF'); }},
    {"no FF",
     [](std::size_t n, std::mt19937& rng) {
       std::string s(n, '\0');
       for (char& c : s) c = static_cast<char>(rng() % 0xFF);
       return s;
     }},
};

TEST(ByteSearch, EveryWidthFindsWhatTheBytesDo) {
  const std::vector<SearchWidth> all = widths();
  std::printf("widths run here: %zu, the widest %s\n", all.size(), name(widestSearch()));
  std::mt19937 rng(7);
  const std::pair<unsigned char, unsigned char> pairs[] = {
      {0xFF, 0xD9}, {0xFF, 0xD8}, {'J', 'F'}, {0xFF, 0xFF}};
  for (const Filler& filler : kFillers) {
    SCOPED_TRACE(filler.name);
    for (int round = 0; round < 40; ++round) {
      const std::size_t size = 1 + rng() % 700;
      const std::string bytes = filler.make(size, rng);
      Fenced fenced(size);
      std::memcpy(fenced.data(), bytes.data(), size);
      const unsigned char* d = fenced.data();
      for (std::size_t from = 0; from < std::min<std::size_t>(size, 70); ++from) {
        // The pair search reads data[count]: its count stops one short.
        const auto pairCount = static_cast<std::int64_t>(size - from - 1);
        const auto endCount = static_cast<std::int64_t>(size - from);
        for (const auto& [a, b] : pairs) {
          const std::int64_t expected =
              findBytePairAt(SearchWidth::Bytes, d + from, pairCount, a, b);
          for (const SearchWidth w : all) {
            ASSERT_EQ(findBytePairAt(w, d + from, pairCount, a, b), expected)
                << name(w) << " size " << size << " from " << from;
          }
        }
        const std::int64_t expected = findEntropyEndAt(SearchWidth::Bytes, d + from, endCount);
        for (const SearchWidth w : all) {
          ASSERT_EQ(findEntropyEndAt(w, d + from, endCount), expected)
              << name(w) << " size " << size << " from " << from;
        }
      }
    }
  }
}

// The byte-at-a-time search itself, on cases small enough to read.
TEST(ByteSearch, TheBytesFindTheFirstEnd) {
  struct Case {
    const char* name;
    std::string data;
    std::int64_t pair;  // FF D9
    std::int64_t end;
  } cases[] = {
      {"nothing", "abc", -1, 3},
      {"stuffed and restarts", std::string("a\xFF\x00\xFF\xD3q", 6), -1, 6},
      {"an end marker", std::string("a\xFF\x00\xFF\xD9", 5), 3, 3},
      {"a fill byte ends", std::string("\xFF\xFF\xD9", 3), 1, 0},
      {"an FF in the last place", std::string("ab\xFF", 3), -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* d = reinterpret_cast<const unsigned char*>(c.data.data());
    const auto n = static_cast<std::int64_t>(c.data.size());
    for (const SearchWidth w : widths()) {
      EXPECT_EQ(findBytePairAt(w, d, n - 1, 0xFF, 0xD9), c.pair) << name(w);
      EXPECT_EQ(findEntropyEndAt(w, d, n), c.end) << name(w);
    }
  }
}

}  // namespace
}  // namespace mabrel
