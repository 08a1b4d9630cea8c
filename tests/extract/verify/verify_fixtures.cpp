/*
 * Makes the JPEG test pictures in memory: a seeded pattern of gradients and noise is compressed by
 * TurboJPEG, and the result can then be relabelled, cut or spliced byte by byte. Plain 8-bit lossy
 * recipes go through the older compress call, the others through the TurboJPEG 3 one. Cutting and
 * splicing both count their offsets from the start of the first scan's data and shift them so that
 * no FF is parted from the byte after it.
 */
#include "verify_fixtures.h"

#include <turbojpeg.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "testing/jpeg_fixtures.h"

namespace mabrel::fixtures {

namespace {

// The 8-bit samples scaled to `recipe`'s precision, encoded by TurboJPEG 3.
std::string encodeWithPrecision(const EncodeRecipe& recipe,
                                const std::vector<unsigned char>& pixels) {
#ifdef TJ_NUMINIT
  tjhandle h = tj3Init(TJINIT_COMPRESS);
  tj3Set(h, TJPARAM_PRECISION, recipe.precision);
  tj3Set(h, TJPARAM_QUALITY, 85);
  tj3Set(h, TJPARAM_SUBSAMP, recipe.grey ? TJSAMP_GRAY : recipe.lossless ? TJSAMP_444 : TJSAMP_420);
  tj3Set(h, TJPARAM_PROGRESSIVE, recipe.progressive ? 1 : 0);
  if (recipe.lossless) {
    tj3Set(h, TJPARAM_LOSSLESS, 1);
    tj3Set(h, TJPARAM_LOSSLESSPSV, 1);
  }
  const int format = recipe.grey ? TJPF_GRAY : TJPF_RGB;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  int rc = 0;
  if (recipe.precision <= 8) {
    std::vector<unsigned char> samples(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // Scaling down drops low bits: at precision 2, 255 >> 6 gives 3, the largest sample allowed.
      samples[i] = static_cast<unsigned char>(pixels[i] >> (8 - recipe.precision));
    }
    rc = tj3Compress8(h, samples.data(), recipe.width, 0, recipe.height, format, &out, &size);
  } else if (recipe.precision <= 12) {
    std::vector<short> samples(pixels.begin(), pixels.end());
    // At precision 12, 255 << 4 is 4080, within both the 4095 limit and a short.
    for (short& v : samples) v = static_cast<short>(v << (recipe.precision - 8));
    rc = tj3Compress12(h, samples.data(), recipe.width, 0, recipe.height, format, &out, &size);
  } else {
    std::vector<unsigned short> samples(pixels.begin(), pixels.end());
    // At precision 16, 255 << 8 is 65280, which needs the unsigned type.
    for (unsigned short& v : samples) v = static_cast<unsigned short>(v << (recipe.precision - 8));
    rc = tj3Compress16(h, samples.data(), recipe.width, 0, recipe.height, format, &out, &size);
  }
  std::string picture(reinterpret_cast<const char*>(out), size);
  tj3Free(out);
  tj3Destroy(h);
  // Thrown only after the buffer and handle are released, so a failed encode leaks neither.
  if (rc != 0) throw std::runtime_error("tj3Compress failed");
  return picture;
#else
  (void)recipe;
  (void)pixels;
  throw std::runtime_error("pictures of other precisions need TurboJPEG 3");
#endif
}

}  // namespace

std::string hierarchicalPicture() {
  std::string p = makeLaidOutPicture(Layout::TwelveBit);
  // Only the marker's second byte changes, SOF1 to SOF5, so every segment length and offset stays
  // valid.
  p[p.find("\xFF\xC1") + 1] = '\xC5';
  return p;
}

std::string encodePicture(const EncodeRecipe& recipe) {
  std::mt19937 rng(recipe.seed);
  const int channels = recipe.grey ? 1 : 3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(recipe.width * recipe.height * channels));
  for (int y = 0; y < recipe.height; ++y) {
    for (int x = 0; x < recipe.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The gradient stays within 0 to 223 and the noise within 0 to 31, so the sum is at most
        // 254 and fits a byte.
        const auto v = (x * (3 + c) + y * (5 - c) + static_cast<int>(recipe.seed) * 17) % 224 +
                       static_cast<int>(rng() % 32);
        pixels[static_cast<std::size_t>((y * recipe.width + x) * channels + c)] =
            static_cast<unsigned char>(v);
      }
    }
  }
  if (recipe.precision != 8 || recipe.lossless) return encodeWithPrecision(recipe, pixels);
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
  // The big-endian length counts its own two bytes but not the marker: an SOS at 600 with length
  // 00 0C puts the data at 614. Without the unsigned casts, bytes from 80 up could turn negative.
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
  // Moves forward where `clean` moves back: starting on the 00 of FF 00, it skips to the byte
  // after.
  std::size_t start = firstScanData(tail) + from;
  while (start < tail.size() && (static_cast<unsigned char>(tail[start - 1]) == 0xFF)) ++start;
  // No end marker is added, since `tail` brings its own.
  return head.substr(0, clean(head, firstScanData(head) + keep)) + tail.substr(start);
}

}  // namespace mabrel::fixtures
