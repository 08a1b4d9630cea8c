#include "extract/layers/base64_probe.h"

#include <array>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define MABREL_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace mabrel {
namespace {

// A character outside the alphabet sets this bit in its table entry, above
// the 24 bits of a group, so one test per group finds it.
constexpr std::uint32_t kInvalid = 0x01000000;

struct Tables {
  std::array<std::uint32_t, 256> shifted[4];
  Tables() {
    for (auto& table : shifted) table.fill(kInvalid);
    const auto set = [&](unsigned char c, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) shifted[i][c] = value << (6 * (3 - i));
    };
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t v = 0; v < 64; ++v) set(static_cast<unsigned char>(alphabet[v]), v);
    set('-', 62);  // the URL-safe alphabet's two
    set('_', 63);
  }
};
const Tables kTables;

bool skipped(unsigned char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

}  // namespace

std::size_t Base64Run::decodeQuads(const char* in, std::size_t quads, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  const auto& t = kTables.shifted;
  std::size_t done = 0;
  // Two groups per test; the bytes are stored one group at a time.
  for (; done + 2 <= quads; done += 2, s += 8, out += 6) {
    const std::uint32_t a = t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
    const std::uint32_t b = t[0][s[4]] | t[1][s[5]] | t[2][s[6]] | t[3][s[7]];
    if ((a | b) & kInvalid) break;
    out[0] = static_cast<char>(a >> 16);
    out[1] = static_cast<char>(a >> 8);
    out[2] = static_cast<char>(a);
    out[3] = static_cast<char>(b >> 16);
    out[4] = static_cast<char>(b >> 8);
    out[5] = static_cast<char>(b);
  }
  for (; done < quads; ++done, s += 4, out += 3) {
    const std::uint32_t v = t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
    if (v & kInvalid) break;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
  return done;
}

Base64Run::Step Base64Run::feed(std::string_view in, char* out) {
  Step step;
  const char* p = in.data();
  const char* const end = p + in.size();
  char* o = out;
  const auto& last = kTables.shifted[3];
  while (p < end && !ended_) {
    if (have_ == 0 && end - p >= 4) {
      const std::size_t quads = decodeQuads(p, static_cast<std::size_t>(end - p) / 4, o);
      p += quads * 4;
      o += quads * 3;
      if (p == end) break;
    }
    // One character at a time: a group broken by a line break, its end.
    const auto c = static_cast<unsigned char>(*p);
    const std::uint32_t v = last[c];
    if (!(v & kInvalid)) {
      bits_ = bits_ << 6 | v;
      if (++have_ == 4) {
        o[0] = static_cast<char>(bits_ >> 16);
        o[1] = static_cast<char>(bits_ >> 8);
        o[2] = static_cast<char>(bits_);
        o += 3;
        bits_ = 0;
        have_ = 0;
      }
      ++p;
    } else if (skipped(c)) {
      ++p;
    } else {
      if (c == '=') {
        while (p < end && *p == '=') ++p;
      }
      o += finish(o);
    }
  }
  step.taken = static_cast<std::size_t>(p - in.data());
  step.written = static_cast<std::size_t>(o - out);
  return step;
}

std::size_t Base64Run::finish(char* out) {
  std::size_t written = 0;
  if (!ended_) {
    if (have_ >= 2) out[written++] = static_cast<char>(bits_ >> (6 * have_ - 8));
    if (have_ == 3) out[written++] = static_cast<char>(bits_ >> 2);
  }
  bits_ = 0;
  have_ = 0;
  ended_ = true;
  return written;
}

namespace {

constexpr std::size_t kOutput = 48 * 1024;
// A run is offered once its first four bytes show a JPEG start.
constexpr std::size_t kDecided = 4;

bool tokenAt(const char* p) {
  return (p[0] == '/' || p[0] == '_') && p[1] == '9' && p[2] == 'j' && p[3] == p[0];
}

#ifdef MABREL_BASE64_AVX2
// The token search of Base64Probe::find, 32 positions at a time on
// processors that have AVX2 (asked once at run time): the first token at or
// after p, or where the search stopped (fewer than 35 bytes left).
__attribute__((target("avx2"))) const char* findAvx2(const char* p, const char* end,
                                                     bool& found) {
  const __m256i nine = _mm256_set1_epi8('9');
  const __m256i j = _mm256_set1_epi8('j');
  for (; end - p >= 35; p += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, nine), _mm256_cmpeq_epi8(b, j))));
    while (mask) {
      const char* t = p + __builtin_ctz(mask);
      if (tokenAt(t)) {
        found = true;
        return t;
      }
      mask &= mask - 1;
    }
  }
  found = false;
  return p;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

class Base64Probe final : public StreamProbe {
 public:
  void feed(std::int64_t offset, std::string_view bytes, ProbeTarget& target) override {
    std::size_t at = 0;
    if (!open_ && !carry_.empty()) {
      // A run's first characters may lie at the end of the previous piece.
      std::string joint = carry_;
      joint.append(bytes.substr(0, 3));
      std::size_t i = 0;
      for (; i < carry_.size(); ++i) {
        if (joint.size() - i < 4) break;
        if (tokenAt(joint.data() + i)) break;
      }
      if (i < carry_.size() && joint.size() - i >= 4) {
        startRun(carryAt_ + static_cast<std::int64_t>(i));
        const std::string held = carry_.substr(i);
        carry_.clear();
        decode(held, target);  // a token's first characters never end a run
      } else if (i < carry_.size()) {
        // Too few characters yet to tell (pieces of one or two bytes).
        carryAt_ += static_cast<std::int64_t>(i);
        carry_ = joint.substr(i);
        return;
      } else {
        carry_.clear();
      }
    }
    while (at < bytes.size()) {
      if (open_) {
        at += decode(bytes.substr(at), target);
        continue;
      }
      const std::size_t token = find(bytes, at);
      if (token == std::string_view::npos) {
        const std::size_t keep = std::min<std::size_t>(3, bytes.size() - at);
        carry_.assign(bytes.substr(bytes.size() - keep));
        carryAt_ = offset + static_cast<std::int64_t>(bytes.size() - keep);
        return;
      }
      startRun(offset + static_cast<std::int64_t>(token));
      at = token;
    }
  }

  void finish(ProbeTarget& target) override {
    if (!open_) return;
    used_ += run_.finish(out_.get() + used_);
    close(target);
  }

 private:
  // The first token at or after `from`, or npos.
  static std::size_t find(std::string_view bytes, std::size_t from) {
    const char* const base = bytes.data();
    const char* p = base + from;
    const char* const end = base + bytes.size();
#ifdef MABREL_BASE64_AVX2
    if (haveAvx2()) {
      bool found = false;
      p = findAvx2(p, end, found);
      if (found) return static_cast<std::size_t>(p - base);
    }
#endif
#if defined(__SSE2__)
    // Sixteen positions at a time: "9j" after the token's first character.
    const __m128i nine = _mm_set1_epi8('9');
    const __m128i j = _mm_set1_epi8('j');
    for (; end - p >= 19; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, nine), _mm_cmpeq_epi8(b, j))));
      while (mask) {
        const char* t = p + __builtin_ctz(mask);
        if (tokenAt(t)) return static_cast<std::size_t>(t - base);
        mask &= mask - 1;
      }
    }
#endif
    while (end - p >= 4) {
      const void* j = std::memchr(p + 2, 'j', static_cast<std::size_t>(end - p - 2));
      if (!j) break;
      const char* t = static_cast<const char*>(j) - 2;
      if (end - t >= 4 && tokenAt(t)) return static_cast<std::size_t>(t - base);
      p = t + 1;
    }
    return std::string_view::npos;
  }

  void startRun(std::int64_t offset) {
    open_ = true;
    runAt_ = offset;
    run_.reset();
    sink_ = nullptr;
    offered_ = false;
    used_ = 0;
    if (!out_) out_ = std::make_unique<char[]>(kOutput);
  }

  // Decodes from `in` until the run ends or `in` does; returns the
  // characters taken.
  std::size_t decode(std::string_view in, ProbeTarget& target) {
    std::size_t taken = 0;
    while (taken < in.size() && !run_.ended()) {
      // Until the run's first bytes are known, one character at a time: a
      // run dropped then is left where its fourth byte was decoded, however
      // the stream is cut into pieces.
      const std::size_t room = offered_ ? (kOutput - used_ - 3) / 3 * 4 : 1;
      const auto step = run_.feed(in.substr(taken, room), out_.get() + used_);
      taken += step.taken;
      used_ += step.written;
      if (!offered_ && used_ >= kDecided && !decideOffer(target)) return taken;
      if (kOutput - used_ < 64) flush();
    }
    if (run_.ended()) close(target);
    return taken;
  }

  // The run's first bytes are known: a JPEG start, or the run is dropped.
  bool decideOffer(ProbeTarget& target) {
    offered_ = true;
    const auto marker = static_cast<unsigned char>(out_[3]);
    if (marker < 0xC0 || marker == 0xFF) {
      open_ = false;
      return false;
    }
    sink_ = target.begin("@" + std::to_string(runAt_), runAt_);
    return true;
  }

  void flush() {
    if (sink_ && used_ > 0 && !sink_->write(std::string_view(out_.get(), used_))) sink_ = nullptr;
    if (offered_) used_ = 0;
  }

  void close(ProbeTarget& target) {
    if (!offered_ && used_ >= kDecided) decideOffer(target);
    if (offered_) flush();
    open_ = false;
    sink_ = nullptr;
  }

  Base64Run run_;
  bool open_ = false;
  bool offered_ = false;
  std::int64_t runAt_ = 0;
  ProbeSink* sink_ = nullptr;
  std::unique_ptr<char[]> out_;
  std::size_t used_ = 0;
  std::string carry_;
  std::int64_t carryAt_ = 0;
};

}  // namespace

std::unique_ptr<StreamProbe> Base64ProbeLayer::start() const {
  return std::make_unique<Base64Probe>();
}

}  // namespace mabrel
