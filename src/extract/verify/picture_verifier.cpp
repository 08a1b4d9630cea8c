#include "extract/verify/picture_verifier.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace mabrel {
namespace {

using Verdict = Verification::Verdict;

// What the segments before the first scan and the markers after it tell: the
// frame header (its marker, sample precision, size and components' sampling
// factors), how many components the first scan holds and how many scans
// there are.
struct Layout {
  unsigned char marker = 0;
  int precision = 0;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t components = 0;
  std::vector<std::pair<int, int>> sampling;  // each component's, horizontal and vertical
  std::size_t firstScanComponents = 0;
  std::size_t scans = 0;
};

std::size_t lengthAt(const unsigned char* d, std::size_t p) {
  return static_cast<std::size_t>(d[p + 2]) << 8 | d[p + 3];
}

bool isFrameMarker(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the segments to the first scan; with `everyScan`, on through the
// entropy-coded data to the end, counting the scans. nullopt without a frame
// header in reach.
std::optional<Layout> layoutOf(const unsigned char* d, std::size_t n, bool everyScan) {
  Layout layout;
  bool framed = false;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (d[p] != 0xFF) {
      if (layout.scans == 0) return std::nullopt;
      // Entropy-coded data: on to the next marker that is not a stuffed
      // byte, a restart or a fill byte.
      const void* next = std::memchr(d + p, 0xFF, n - p);
      if (!next) break;
      p = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - d);
      continue;
    }
    const unsigned char m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += 2;
      continue;
    }
    if (m == 0xD9) break;
    const std::size_t length = lengthAt(d, p);
    if (length < 2) break;
    if (isFrameMarker(m) && !framed) {
      if (p + 10 > n) return std::nullopt;
      framed = true;
      layout.marker = m;
      layout.precision = d[p + 4];
      layout.height = static_cast<std::size_t>(d[p + 5]) << 8 | d[p + 6];
      layout.width = static_cast<std::size_t>(d[p + 7]) << 8 | d[p + 8];
      layout.components = d[p + 9];
      for (std::size_t c = 0; c < layout.components && p + 12 + 3 * c <= n; ++c) {
        layout.sampling.emplace_back(d[p + 11 + 3 * c] >> 4, d[p + 11 + 3 * c] & 0x0F);
      }
    }
    if (m == 0xDA) {
      if (!framed) return std::nullopt;
      if (++layout.scans == 1) {
        layout.firstScanComponents = p + 4 < n ? d[p + 4] : 0;
        if (!everyScan) break;
      }
    }
    p += 2 + length;
  }
  if (!framed) return std::nullopt;
  return layout;
}

bool progressive(unsigned char marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// What the decoder cannot read, told by the frame header: "" when it can.
std::string unreadableKind(const Layout& f) {
  const unsigned char m = f.marker;
  if (m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF) return "lossless";
  if (m == 0xC5 || m == 0xC6 || m == 0xCD || m == 0xCE) return "hierarchical";
  if (f.precision != 8) return std::to_string(f.precision) + "-bit samples";
  return "";
}

// The memory decoding takes besides the picture's bytes: the pixels at an
// eighth of the size (four bytes each at most), and where the scans do not
// each cover every component at once (progressive pictures, and sequential
// ones with a scan per component) every coefficient, two bytes each.
std::size_t memoryOf(const Layout& f) {
  std::size_t memory = (f.width / 8 + 1) * (f.height / 8 + 1) * 4;
  if (!progressive(f.marker) && f.firstScanComponents >= f.components) return memory;
  int hMax = 1;
  int vMax = 1;
  for (const auto& [h, v] : f.sampling) {
    hMax = std::max(hMax, h);
    vMax = std::max(vMax, v);
  }
  // Each component's blocks, rounded up to whole units as the decoder keeps
  // them: at most a full-resolution plane's per component.
  const std::size_t blocksWide = (f.width + 8 * hMax - 1) / (8 * hMax);
  const std::size_t blocksHigh = (f.height + 8 * vMax - 1) / (8 * vMax);
  std::size_t blocks = 0;
  for (const auto& [h, v] : f.sampling) {
    blocks += blocksWide * static_cast<std::size_t>(h) * blocksHigh * static_cast<std::size_t>(v);
  }
  return memory + blocks * 64 * 2;
}

std::string tooManyPixels(std::size_t width, std::size_t height) {
  return std::to_string(width) + "x" + std::to_string(height) + ", more than 16384x16384 pixels";
}

// The bound a picture is past, as the note names it; "" when none.
std::string boundPassed(const Layout& f) {
  if (f.width * f.height > PictureVerifier::kMaxPixels) return tooManyPixels(f.width, f.height);
  if (f.scans > PictureVerifier::kMaxScans) {
    return std::to_string(f.scans) + " scans, more than " +
           std::to_string(PictureVerifier::kMaxScans);
  }
  if (memoryOf(f) > PictureVerifier::kMaxDecodingMemory) {
    return "more than " + std::to_string(PictureVerifier::kMaxDecodingMemory >> 20) +
           " MiB to decode";
  }
  return "";
}

}  // namespace

std::size_t PictureVerifier::decodingMemory(const unsigned char* data, std::size_t size) {
  const std::optional<Layout> f = layoutOf(data, size, false);
  if (!f || !unreadableKind(*f).empty() || f->width * f->height > kMaxPixels) return 0;
  // What is past the bounds is not decoded.
  const std::size_t memory = memoryOf(*f);
  return memory > kMaxDecodingMemory ? 0 : memory;
}

PictureVerifier::PictureVerifier(Scale scale) : scale_(scale), decoder_(tjInitDecompress()) {}

PictureVerifier::~PictureVerifier() {
  if (decoder_) tjDestroy(decoder_);
}

Verification PictureVerifier::check(const unsigned char* data, std::size_t size) {
  if (size > kMaxPictureBytes || size > std::numeric_limits<unsigned long>::max()) {
    return {Verdict::Unchecked, tooLarge()};
  }
  if (const std::optional<Layout> layout = layoutOf(data, size, true)) {
    if (std::string kind = unreadableKind(*layout); !kind.empty()) {
      return {Verdict::Unchecked, std::move(kind)};
    }
    if (std::string bound = boundPassed(*layout); !bound.empty()) {
      return {Verdict::Unchecked, std::move(bound)};
    }
  }
  if (!decoder_) return {Verdict::Unchecked, "no decoder"};
  Verification result = decode(data, size);
  // A decoder that failed may keep a state that fails the next picture too
  // (TurboJPEG before 3 leaves a header it could not read half read): the
  // next picture gets a fresh one.
  if (result.verdict != Verdict::Whole) {
    tjDestroy(decoder_);
    decoder_ = tjInitDecompress();
  }
  return result;
}

std::string PictureVerifier::tooLarge() {
  return "more than " + std::to_string(kMaxPictureBytes >> 20) + " MiB";
}

Verification PictureVerifier::decode(const unsigned char* data, std::size_t size) {
  const auto bytes = static_cast<unsigned long>(size);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder_, data, bytes, &width, &height, &subsampling, &colorspace) != 0) {
    return {Verdict::Broken, tjGetErrorStr2(decoder_)};
  }
  // As the decoder reads the frame header, which the walk above may not
  // have found.
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > kMaxPixels) {
    return {Verdict::Unchecked, tooManyPixels(static_cast<std::size_t>(width),
                                              static_cast<std::size_t>(height))};
  }
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor smallest{1, 1};
  for (int i = 0; scale_ == Scale::Smallest && i < count; ++i) {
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
