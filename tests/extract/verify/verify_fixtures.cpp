#include "verify_fixtures.h"

#include <turbojpeg.h>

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
