#include "verify_fixtures.h"

#include <turbojpeg.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace mabrel::fixtures {

std::string encodePicture(const EncodeRecipe& recipe) {
  std::mt19937 rng(recipe.seed);
  const int channels = recipe.grey ? 1 : 3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(recipe.width * recipe.height * channels));
  for (int y = 0; y < recipe.height; ++y) {
    for (int x = 0; x < recipe.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const auto v = (x * (3 + c) + y * (5 - c) + static_cast<int>(recipe.seed) * 17) % 224 +
                       static_cast<int>(rng() % 32);
        pixels[static_cast<std::size_t>((y * recipe.width + x) * channels + c)] =
            static_cast<unsigned char>(v);
      }
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(
      h, pixels.data(), recipe.width, 0, recipe.height, recipe.grey ? TJPF_GRAY : TJPF_RGB, &out, &size,
      recipe.grey ? TJSAMP_GRAY : TJSAMP_420, 85, recipe.progressive ? TJFLAG_PROGRESSIVE : 0);
  std::string picture(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  return picture;
}

std::size_t firstScanData(const std::string& p) {
  const std::size_t sos = p.find("\xFF\xDA");
  if (sos == std::string::npos) throw std::runtime_error("no scan");
  const auto length = static_cast<std::size_t>(static_cast<unsigned char>(p[sos + 2]) << 8 |
                                               static_cast<unsigned char>(p[sos + 3]));
  return sos + 2 + length;
}

namespace {
// Moves `at` off a stuffed FF 00 so the cut does not split one.
std::size_t clean(const std::string& p, std::size_t at) {
  while (at > 0 && static_cast<unsigned char>(p[at - 1]) == 0xFF) --at;
  return at;
}
}  // namespace

std::string cutPicture(const std::string& picture, std::size_t keep) {
  return picture.substr(0, clean(picture, firstScanData(picture) + keep)) + "\xFF\xD9";
}

std::string splicedPicture(const std::string& head, std::size_t keep, const std::string& tail,
                           std::size_t from) {
  std::size_t start = firstScanData(tail) + from;
  while (start < tail.size() && (static_cast<unsigned char>(tail[start - 1]) == 0xFF)) ++start;
  return head.substr(0, clean(head, firstScanData(head) + keep)) + tail.substr(start);
}

}  // namespace mabrel::fixtures

namespace mabrel::fixtures {
namespace {

std::string segmentOf(unsigned char marker, const std::string& body) {
  const std::size_t n = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                     static_cast<char>(n & 0xFF)} +
         body;
}

// Entropy-coded bits, padded with ones and with every FF byte stuffed.
class BitWriter {
 public:
  void put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      byte_ = static_cast<unsigned char>(byte_ << 1 | (value >> i & 1));
      if (++filled_ == 8) flush();
    }
  }
  std::string finish() {
    while (filled_ != 0) put(1, 1);
    return std::move(out_);
  }

 private:
  void flush() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  unsigned char byte_ = 0;
  int filled_ = 0;
};

}  // namespace

std::string manyScanPicture(int width, int height, int components, int refinements) {
  const auto blocks =
      static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>((height + 7) / 8);
  std::string p = "\xFF\xD8";
  p += segmentOf(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                    static_cast<char>(width >> 8), static_cast<char>(width & 0xFF),
                    static_cast<char>(components)};
  for (int c = 0; c < components; ++c) frame += std::string{static_cast<char>(c + 1), 0x11, 0};
  p += segmentOf(0xC2, frame);
  // DC table 0: one code "0" for a difference of size 0. AC table 0: the end-
  // of-band runs EOB0..EOB14 (symbols 0x00..0xE0), four bits each.
  std::string dc(1, '\0');
  dc += std::string{1};
  dc += std::string(15, '\0');
  dc += '\0';
  std::string ac(1, '\x10');
  ac += std::string(3, '\0') + std::string{15} + std::string(12, '\0');
  for (int n = 0; n <= 14; ++n) ac += static_cast<char>(n << 4);
  p += segmentOf(0xC4, dc + ac);
  // The DC scan: every block's difference is 0 (interleaved, one block per
  // component and MCU as every component is sampled 1x1).
  std::string sos{static_cast<char>(components)};
  for (int c = 0; c < components; ++c) sos += std::string{static_cast<char>(c + 1), 0};
  sos += std::string{0, 0, 0};
  p += segmentOf(0xDA, sos);
  {
    BitWriter bits;
    for (std::size_t b = 0; b < blocks * static_cast<std::size_t>(components); ++b) bits.put(0, 1);
    p += bits.finish();
  }
  for (int c = 0; c < components; ++c) {
    for (int k = 1; k < 64; ++k) {
      for (int al = refinements; al >= 0; --al) {
        const int ah = al == refinements ? 0 : al + 1;
        p += segmentOf(0xDA, std::string{1, static_cast<char>(c + 1), 0, static_cast<char>(k),
                                         static_cast<char>(k), static_cast<char>(ah << 4 | al)});
        BitWriter bits;
        for (std::size_t left = blocks; left > 0;) {
          const std::size_t run = std::min<std::size_t>(left, 32767);
          int n = 0;
          while ((std::size_t{2} << n) <= run) ++n;
          bits.put(static_cast<unsigned>(n), 4);
          bits.put(static_cast<unsigned>(run - (std::size_t{1} << n)), n);
          left -= run;
        }
        p += bits.finish();
      }
    }
  }
  return p + "\xFF\xD9";
}

std::string withClaimedSize(const std::string& picture, int width, int height) {
  std::string p = picture;
  for (std::size_t at = 2; at + 9 < p.size();) {
    const auto m = static_cast<unsigned char>(p[at + 1]);
    if (m >= 0xC0 && m <= 0xC3) {
      p[at + 5] = static_cast<char>(height >> 8);
      p[at + 6] = static_cast<char>(height & 0xFF);
      p[at + 7] = static_cast<char>(width >> 8);
      p[at + 8] = static_cast<char>(width & 0xFF);
      return p;
    }
    at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(p[at + 2])) << 8 |
               static_cast<unsigned char>(p[at + 3]));
  }
  throw std::runtime_error("no frame header");
}

}  // namespace mabrel::fixtures
