// Real JPEG pictures for the verification tests, encoded here by TurboJPEG,
// and the damage done to pictures in the wild: cut, and spliced.
#pragma once

#include <string>

namespace mabrel::fixtures {

struct EncodeRecipe {
  int width = 160;
  int height = 120;
  unsigned seed = 1;
  bool progressive = false;
  bool grey = false;
  // 12 (lossy) or 2 to 16 (lossless): TurboJPEG 3 only.
  int precision = 8;
  bool lossless = false;
};

// A picture of gradients and noise, encoded at quality 85 (lossless: with
// the first predictor).
std::string encodePicture(const EncodeRecipe& recipe);

// A picture of hierarchical coding (SOF5), which no TurboJPEG decodes; its
// entropy data the fixtures' random bytes.
std::string hierarchicalPicture();

// The offset of the first byte of entropy-coded data after the first SOS.
std::size_t firstScanData(const std::string& picture);

// `picture` cut `keep` bytes into its first scan's data and closed with
// FF D9, as a picture whose end was lost and found again.
std::string cutPicture(const std::string& picture, std::size_t keep);

// The first `keep` bytes of `head`'s first scan followed by `tail` from
// `from` bytes into its first scan on: markers all in order, the entropy
// data of two pictures.
std::string splicedPicture(const std::string& head, std::size_t keep, const std::string& tail,
                           std::size_t from);

}  // namespace mabrel::fixtures
