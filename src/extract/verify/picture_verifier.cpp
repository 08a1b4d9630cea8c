#include "extract/verify/picture_verifier.h"

#include <turbojpeg.h>

#include <limits>
#include <optional>
#include <vector>

namespace mabrel {
namespace {

using Verdict = Verification::Verdict;

// The frame header's marker and sample precision, found by walking the
// segments before it; nullopt when there is none in reach.
struct Frame {
  unsigned char marker;
  int precision;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t components = 0;
};

std::optional<Frame> frameOf(const unsigned char* d, std::size_t n) {
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (d[p] != 0xFF) return std::nullopt;
    const unsigned char m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += 2;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(d[p + 2]) << 8 | d[p + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (p + 9 >= n) return std::nullopt;
      return Frame{m, d[p + 4], static_cast<std::size_t>(d[p + 5]) << 8 | d[p + 6],
                   static_cast<std::size_t>(d[p + 7]) << 8 | d[p + 8], d[p + 9]};
    }
    if (m == 0xDA || length < 2) return std::nullopt;
    p += 2 + length;
  }
  return std::nullopt;
}

// What the decoder cannot read, told by the frame header: "" when it can.
std::string unreadableKind(const Frame& f) {
  const unsigned char m = f.marker;
  if (m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF) return "lossless";
  if (m == 0xC5 || m == 0xC6 || m == 0xCD || m == 0xCE) return "hierarchical";
  if (f.precision != 8) return std::to_string(f.precision) + "-bit samples";
  return "";
}

}  // namespace

std::size_t PictureVerifier::decodingMemory(const unsigned char* data, std::size_t size) {
  const std::optional<Frame> f = frameOf(data, size);
  if (!f) return 0;
  const bool progressive =
      f->marker == 0xC2 || f->marker == 0xC6 || f->marker == 0xCA || f->marker == 0xCE;
  return progressive ? f->width * f->height * f->components * 2 : 0;
}

PictureVerifier::PictureVerifier() : decoder_(tjInitDecompress()) {}

PictureVerifier::~PictureVerifier() {
  if (decoder_) tjDestroy(decoder_);
}

Verification PictureVerifier::check(const unsigned char* data, std::size_t size) {
  const std::optional<Frame> frame = frameOf(data, size);
  if (frame) {
    if (std::string kind = unreadableKind(*frame); !kind.empty()) {
      return {Verdict::Unchecked, std::move(kind)};
    }
  }
  if (size > kMaxPictureBytes || size > std::numeric_limits<unsigned long>::max()) {
    return {Verdict::Unchecked, "too large to decode"};
  }
  if (!decoder_) return {Verdict::Unchecked, "no decoder"};
  const auto bytes = static_cast<unsigned long>(size);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder_, data, bytes, &width, &height, &subsampling, &colorspace) != 0) {
    return {Verdict::Broken, tjGetErrorStr2(decoder_)};
  }
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor smallest{1, 1};
  for (int i = 0; i < count; ++i) {
    if (factors[i].num * smallest.denom < smallest.num * factors[i].denom) smallest = factors[i];
  }
  const int w = TJSCALED(width, smallest);
  const int h = TJSCALED(height, smallest);
  const int format = colorspace == TJCS_GRAY                              ? TJPF_GRAY
                     : colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK
                                                                          : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                    static_cast<std::size_t>(tjPixelSize[format]));
  if (tjDecompress2(decoder_, data, bytes, pixels.data(), w, 0, h, format, TJFLAG_STOPONWARNING) !=
      0) {
    return {Verdict::Broken, tjGetErrorStr2(decoder_)};
  }
  return {Verdict::Whole, ""};
}

}  // namespace mabrel
