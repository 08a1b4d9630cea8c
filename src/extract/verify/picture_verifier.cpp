#include "extract/verify/picture_verifier.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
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

bool lossless(unsigned char marker) {
  return marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF;
}

// What the decoder cannot read, told by the frame header: "" when it can.
// TurboJPEG 3 reads 8- and 12-bit lossy pictures and lossless ones of 2 to
// 16 bits; TurboJPEG 2, 8-bit lossy ones only. Neither reads hierarchical
// ones.
std::string unreadableKind(const Layout& f) {
  const unsigned char m = f.marker;
  if (m == 0xC5 || m == 0xC6 || m == 0xC7 || m == 0xCD || m == 0xCE || m == 0xCF) {
    return "hierarchical";
  }
  const std::string bits = std::to_string(f.precision) + "-bit samples";
  if (PictureVerifier::kEveryPrecision) {
    if (lossless(m)) return f.precision >= 2 && f.precision <= 16 ? "" : bits;
    return f.precision == 8 || f.precision == 12 ? "" : bits;
  }
  if (lossless(m)) return "lossless";
  return f.precision != 8 ? bits : "";
}

// The memory decoding takes besides the picture's bytes: the pixels at an
// eighth of the size (four bytes each at most), and where the scans do not
// each cover every component at once (progressive pictures, and sequential
// ones with a scan per component) every coefficient, two bytes each.
std::size_t memoryOf(const Layout& f) {
  // A lossless picture is decoded whole, at full size: the pixels (four
  // samples at most, of two bytes above 8 bits) and, where the scans do not
  // each cover every component, every sample (two bytes each) besides.
  if (lossless(f.marker)) {
    std::size_t memory = f.width * f.height * 4 * (f.precision > 8 ? 2 : 1);
    if (f.firstScanComponents < f.components) memory += f.width * f.height * f.components * 2;
    return memory;
  }
  // Lossy: at an eighth of the size; 12-bit samples take two bytes.
  std::size_t memory = (f.width / 8 + 1) * (f.height / 8 + 1) * 4 * (f.precision > 8 ? 2 : 1);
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
std::string boundPassed(const Layout& f, std::size_t bytes) {
  if (f.width * f.height > PictureVerifier::kMaxPixels) return tooManyPixels(f.width, f.height);
  if (f.scans > PictureVerifier::kMaxScans) {
    return std::to_string(f.scans) + " scans, more than " +
           std::to_string(PictureVerifier::kMaxScans);
  }
  if (bytes + memoryOf(f) > PictureVerifier::kMaxDecodingMemory) {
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
  return size + memory > kMaxDecodingMemory ? 0 : memory;
}

#ifdef TJ_NUMINIT  // TurboJPEG 3

const bool PictureVerifier::kEveryPrecision = true;

void* PictureVerifier::newDecoder() {
  tjhandle decoder = tj3Init(TJINIT_DECOMPRESS);
  if (decoder) {
    tj3Set(decoder, TJPARAM_STOPONWARNING, 1);
    // Belt and braces: the decoder's own bounds, as the walk above counts.
    tj3Set(decoder, TJPARAM_SCANLIMIT, static_cast<int>(kMaxScans));
    tj3Set(decoder, TJPARAM_MAXPIXELS, static_cast<int>(kMaxPixels));
  }
  return decoder;
}

void PictureVerifier::freeDecoder(void* decoder) {
  if (decoder) tj3Destroy(decoder);
}

Verification PictureVerifier::decode(void* decoder, const unsigned char* data, std::size_t size) {
  if (tj3DecompressHeader(decoder, data, size) != 0) {
    return {Verdict::Broken, tj3GetErrorStr(decoder)};
  }
  const int width = tj3Get(decoder, TJPARAM_JPEGWIDTH);
  const int height = tj3Get(decoder, TJPARAM_JPEGHEIGHT);
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > kMaxPixels) {
    return {Verdict::Unchecked, tooManyPixels(static_cast<std::size_t>(width),
                                              static_cast<std::size_t>(height))};
  }
  const int precision = tj3Get(decoder, TJPARAM_PRECISION);
  const bool wholeSize = tj3Get(decoder, TJPARAM_LOSSLESS) == 1;
  int w = width;
  int h = height;
  if (!wholeSize) {
    int count = 0;
    const tjscalingfactor* factors = tj3GetScalingFactors(&count);
    tjscalingfactor smallest{1, 1};
    for (int i = 0; scale_ == Scale::Smallest && i < count; ++i) {
      if (factors[i].num * smallest.denom < smallest.num * factors[i].denom) smallest = factors[i];
    }
    if (tj3SetScalingFactor(decoder, smallest) != 0) {
      return {Verdict::Broken, tj3GetErrorStr(decoder)};
    }
    w = TJSCALED(width, smallest);
    h = TJSCALED(height, smallest);
  }
  const int colorspace = tj3Get(decoder, TJPARAM_COLORSPACE);
  const int format = colorspace == TJCS_GRAY                              ? TJPF_GRAY
                     : colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK
                                                                          : TJPF_RGB;
  const std::size_t samples = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                              static_cast<std::size_t>(tjPixelSize[format]);
  int rc = 0;
  if (precision <= 8) {
    std::vector<unsigned char> pixels(samples);
    rc = tj3Decompress8(decoder, data, size, pixels.data(), 0, format);
  } else if (precision <= 12) {
    std::vector<short> pixels(samples);
    rc = tj3Decompress12(decoder, data, size, pixels.data(), 0, format);
  } else {
    std::vector<unsigned short> pixels(samples);
    rc = tj3Decompress16(decoder, data, size, pixels.data(), 0, format);
  }
  if (rc != 0) return {Verdict::Broken, tj3GetErrorStr(decoder)};
  return {Verdict::Whole, ""};
}

#else  // TurboJPEG 2

const bool PictureVerifier::kEveryPrecision = false;

void* PictureVerifier::newDecoder() { return tjInitDecompress(); }

void PictureVerifier::freeDecoder(void* decoder) {
  if (decoder) tjDestroy(decoder);
}

#endif

PictureVerifier::PictureVerifier(Scale scale) : scale_(scale) {}

Verification PictureVerifier::check(const unsigned char* data, std::size_t size) {
  if (size > kMaxPictureBytes || size > std::numeric_limits<unsigned long>::max()) {
    return {Verdict::Unchecked, tooLarge()};
  }
  if (const std::optional<Layout> layout = layoutOf(data, size, true)) {
    if (std::string kind = unreadableKind(*layout); !kind.empty()) {
      return {Verdict::Unchecked, std::move(kind)};
    }
    if (std::string bound = boundPassed(*layout, size); !bound.empty()) {
      return {Verdict::Unchecked, std::move(bound)};
    }
  }
  // A decoder for this picture alone. One kept from the last would carry
  // what it read: its tables (so a picture lacking its own would decode with
  // another's), its scale, and after a failure a header half read. Making
  // one costs a fraction of a microsecond.
  const std::unique_ptr<void, void (*)(void*)> decoder(newDecoder(), freeDecoder);
  if (!decoder) return {Verdict::Unchecked, "no decoder"};
  return decode(decoder.get(), data, size);
}

std::string PictureVerifier::tooLarge() {
  return "more than " + std::to_string(kMaxPictureBytes >> 20) + " MiB";
}

#ifndef TJ_NUMINIT
Verification PictureVerifier::decode(void* decoder, const unsigned char* data, std::size_t size) {
  const auto bytes = static_cast<unsigned long>(size);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder, data, bytes, &width, &height, &subsampling, &colorspace) != 0) {
    return {Verdict::Broken, tjGetErrorStr2(decoder)};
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
  if (tjDecompress2(decoder, data, bytes, pixels.data(), w, 0, h, format, TJFLAG_STOPONWARNING) !=
      0) {
    return {Verdict::Broken, tjGetErrorStr2(decoder)};
  }
  return {Verdict::Whole, ""};
}
#endif

}  // namespace mabrel
