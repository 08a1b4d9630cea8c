/*
 * Builds JPEG streams in memory as strings, one marker segment after another. putSegment and
 * putEntropy do the byte-level work; makePicture and makeLaidOutPicture join their output into
 * whole pictures whose scan data is random, while manyScanPicture writes real Huffman codes
 * through BitWriter. Random content comes from generators seeded within each call, so equal
 * arguments give equal bytes with the same standard library. The remaining functions alter
 * finished pictures or move bytes to and from disk.
 */
#include "testing/jpeg_fixtures.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace mabrel::fixtures {
namespace {

// The length counts its own two bytes but not the marker: a 14-byte body gives 00 10. The field
// has 16 bits, so a body may hold at most 65533 bytes.
void putSegment(std::string& out, unsigned char marker, const std::string& body) {
  const std::size_t length = body.size() + 2;
  out += '\xFF';
  out += static_cast<char>(marker);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += body;
}

// Entropy-coded data: random bytes with every FF stuffed as FF 00, as an
// encoder writes it, so no marker can appear inside.
void putEntropy(std::string& out, std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  // n counts the bytes before stuffing, so the output is longer by one for each FF drawn.
  for (std::size_t i = 0; i < n; ++i) {
    const int b = byte(rng);
    out += static_cast<char>(b);
    if (b == 0xFF) out += '\0';
  }
}

// Six fixed bytes and three per component: 15 for three components, which the length field makes
// 17 (00 11), and 9 for one, which makes 11 (00 0B).
std::string frameBody(int components) {
  std::string body;
  body += '\x08';                      // precision
  body += std::string("\x01\x00", 2);  // height 256
  body += std::string("\x01\x00", 2);  // width 256
  body += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) {
    body += static_cast<char>(c);
    body += c == 1 ? '\x22' : '\x11';
    body += '\x00';  // quantisation table 0
  }
  return body;
}

std::string scanBody(int components, unsigned char ss, unsigned char se) {
  std::string body;
  body += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) {
    body += static_cast<char>(c);
    body += '\x00';  // Huffman tables 0
  }
  body += static_cast<char>(ss);
  body += static_cast<char>(se);
  body += '\0';
  return body;
}

}  // namespace

std::string makePicture(const PictureSpec& recipe) {
  std::mt19937 rng(recipe.seed);
  std::string out("\xFF\xD8", 2);
  if (recipe.jfif) {
    putSegment(out, 0xE0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  }
  // The leading 0 announces 8-bit entries for table 0. The values run from 1 to 50 and start over,
  // so none is 0, which would be no valid quantiser.
  std::string dqt(1, '\0');
  for (int i = 0; i < 64; ++i) dqt += static_cast<char>(1 + i % 50);
  putSegment(out, 0xDB, dqt);
  const int components = recipe.frame == Frame::Greyscale ? 1 : 3;
  putSegment(out, recipe.frame == Frame::Progressive ? 0xC2 : 0xC0, frameBody(components));
  std::string dht("\x00", 1);
  // One code of each length from 1 to 16, so exactly 16 symbols must follow.
  dht += std::string(16, '\x01');
  for (int i = 0; i < 16; ++i) dht += static_cast<char>(i);
  putSegment(out, 0xC4, dht);
  // entropyBytes is shared out over the three scans, the last taking the remainder: 1000 gives
  // 333, 333 and 334.
  if (recipe.frame == Frame::Progressive) {
    putSegment(out, 0xDA, scanBody(components, 0, 0));
    putEntropy(out, recipe.entropyBytes / 3, rng);
    putSegment(out, 0xDA, scanBody(1, 1, 5));
    putEntropy(out, recipe.entropyBytes / 3, rng);
    putSegment(out, 0xDA, scanBody(1, 6, 63));
    putEntropy(out, recipe.entropyBytes - 2 * (recipe.entropyBytes / 3), rng);
  } else {
    putSegment(out, 0xDA, scanBody(components, 0, 63));
    putEntropy(out, recipe.entropyBytes, rng);
  }
  out += "\xFF\xD9";
  return out;
}

std::string randomBytes(std::size_t n, std::uint32_t seed, bool clean) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, clean ? 253 : 255);
  std::string out(n, '\0');
  for (auto& c : out) {
    int b = byte(rng);
    // 49 stays, 4A becomes 4B and FD becomes FE, so the 254 values left are equally likely.
    if (clean && b >= 0x4A) ++b;  // skip 4A ("J")
    c = static_cast<char>(b);     // clean range tops out at FE
  }
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, since writing to a stream that is not open sets its error state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws so that a missing file is not taken for an empty one.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string segment(unsigned char marker, const std::string& body) {
  std::string out;
  putSegment(out, marker, body);
  return out;
}

std::string bareMarker(unsigned char code) {
  std::string out(1, '\xFF');
  out += static_cast<char>(code);
  return out;
}

std::string frameHeader(unsigned char marker, int precision, int components) {
  std::string body;
  body += static_cast<char>(precision);
  body += std::string("\x00\x30\x00\x40", 4);  // 48 lines, 64 samples per line
  body += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) {
    body += static_cast<char>(c);
    body += c == 1 ? '\x22' : '\x11';
    body += c == 1 ? '\x00' : '\x01';
  }
  return segment(marker, body);
}

std::string scanHeader(int components, int ss, int se) {
  return segment(
      0xDA, scanBody(components, static_cast<unsigned char>(ss), static_cast<unsigned char>(se)));
}

// Markers go between the parts, none before the first or after the last: 100 bytes at an interval
// of 40 give parts of 40, 40 and 20 with two markers. An interval of 0 makes a single part. Both
// numbers count bytes before stuffing.
std::string entropyData(std::size_t n, std::uint32_t seed, std::size_t restartInterval) {
  std::mt19937 rng(seed);
  std::string out;
  std::size_t done = 0;
  for (int restart = 0; done < n; ++restart) {
    const std::size_t part = restartInterval == 0 ? n : std::min(restartInterval, n - done);
    if (done > 0) out += bareMarker(static_cast<unsigned char>(0xD0 + restart % 8));
    putEntropy(out, part, rng);
    done += part;
  }
  return out;
}

std::string jfifSegment() {
  return segment(0xE0, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
}

std::string adobeSegment() {
  // "Adobe", version 100, flags 0 and 0, transform 0 (no colour transform).
  return segment(0xEE, std::string("Adobe\x00\x64\x00\x00\x00\x00\x00", 12));
}

// Offsets count from the "II" that starts the TIFF body, not from the segment: IFD0 is at 8, IFD1
// at 26 and the thumbnail at 68. With the six bytes of "Exif" before them, 74 bytes precede the
// thumbnail, so it may hold at most 65459 before the segment length overflows.
std::string exifSegment(const std::string& thumbnail) {
  auto u16 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
  };
  auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
    // Twelve bytes per entry. A type 3 value is 16 bits wide and sits in the first half of the
    // four-byte field; a type 4 value fills it.
    return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value));
  };
  constexpr std::uint32_t kIfd0 = 8;
  // A directory is a two-byte count, 12 bytes per entry and a four-byte link to the next one, so
  // adding an entry means changing these sums too.
  constexpr std::uint32_t kIfd1 = kIfd0 + 2 + 12 + 4;
  constexpr std::uint32_t kThumbnail = kIfd1 + 2 + 3 * 12 + 4;
  std::string tiff = "II" + u16(42) + u32(kIfd0);
  tiff += u16(1) + entry(0x0112, 3, 1) + u32(kIfd1);  // IFD0: orientation
  tiff += u16(3) + entry(0x0103, 3, 6)                // IFD1: JPEG thumbnail
          + entry(0x0201, 4, kThumbnail) +
          entry(0x0202, 4, static_cast<std::uint32_t>(thumbnail.size())) + u32(0);
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff + thumbnail);
}

// Needs at least the two bytes of FF D8: on a shorter string substr(2) throws std::out_of_range.
std::string insertAfterSoi(const std::string& picture, const std::string& segments) {
  return picture.substr(0, 2) + segments + picture.substr(2);
}

// The size is fixed here and in the header, so a new Layout needs both raised along with its row.
const LayoutCase kLayouts[12] = {
    {Layout::Baseline, "Baseline"},   {Layout::Progressive, "Progressive"},
    {Layout::Greyscale, "Greyscale"}, {Layout::Restarts, "Restarts"},
    {Layout::TwelveBit, "TwelveBit"}, {Layout::Arithmetic, "Arithmetic"},
    {Layout::Lossless, "Lossless"},   {Layout::ExifThumbnail, "ExifThumbnail"},
    {Layout::ExifOnly, "ExifOnly"},   {Layout::AdobeOnly, "AdobeOnly"},
    {Layout::FillBytes, "FillBytes"}, {Layout::Everything, "Everything"},
};

std::string makeLaidOutPicture(Layout layout, std::uint32_t seed, std::size_t entropyBytes) {
  std::string dqt8(1, '\0');
  for (int i = 0; i < 64; ++i) dqt8 += static_cast<char>(1 + i % 50);
  // The 10 announces 16-bit entries for table 0, each written high byte first.
  std::string dqt16(1, '\x10');
  for (int i = 0; i < 64; ++i) dqt16 += std::string{'\0', static_cast<char>(1 + i % 50)};
  std::string dhtBody("\x00", 1);
  dhtBody += std::string(16, '\x01');
  for (int i = 0; i < 16; ++i) dhtBody += static_cast<char>(i);
  const std::string dqt = segment(0xDB, dqt8);
  const std::string dht = segment(0xC4, dhtBody);
  const std::string dac = segment(0xCC, std::string("\x00\x10\x10\x05", 4));
  const std::string dri = segment(0xDD, std::string("\x00\x04", 2));
  const std::string fill = "\xFF\xFF\xFF";  // three fill bytes before the next marker
  // Each scan seeds its own generator, so the order in which the operands of + are evaluated
  // cannot change the bytes. The salts used, 1 to 5, stay below 31, so neighbouring seeds do not
  // share scan data: seed 1 gives 32 to 36, seed 2 starts at 63.
  auto data = [&](std::uint32_t salt, std::size_t restartInterval = 0) {
    return entropyData(entropyBytes, seed * 31 + salt, restartInterval);
  };
  // A lambda, so only the layouts that hold a thumbnail build one. The recursion ends after one
  // level, as Baseline has none itself.
  auto thumbnail = [&] { return makeLaidOutPicture(Layout::Baseline, seed + 1000, 64); };

  const std::string soi = bareMarker(0xD8);
  const std::string eoi = bareMarker(0xD9);
  switch (layout) {
    case Layout::Baseline:
      return soi + jfifSegment() + dqt + frameHeader(0xC0, 8, 3) + dht + scanHeader(3, 0, 63) +
             data(1) + eoi;
    case Layout::Progressive:
      return soi + jfifSegment() + dqt + frameHeader(0xC2, 8, 3) + dht + scanHeader(3, 0, 0) +
             data(1) + scanHeader(1, 1, 5) + data(2) + dht + scanHeader(1, 6, 63) + data(3) +
             scanHeader(1, 1, 63) + data(4) + scanHeader(3, 0, 0) + data(5) + eoi;
    case Layout::Greyscale:
      return soi + jfifSegment() + dqt + frameHeader(0xC0, 8, 1) + dht + scanHeader(1, 0, 63) +
             data(1) + eoi;
    case Layout::Restarts:
      // With the default 300 bytes, an interval of 37 makes nine parts and eight markers, so each
      // of the eight restart codes appears once.
      return soi + jfifSegment() + dqt + dri + frameHeader(0xC0, 8, 3) + dht +
             scanHeader(3, 0, 63) + data(1, 37) + eoi;
    case Layout::TwelveBit:
      return soi + jfifSegment() + segment(0xDB, dqt16) + frameHeader(0xC1, 12, 3) + dht +
             scanHeader(3, 0, 63) + data(1) + eoi;
    case Layout::Arithmetic:
      return soi + jfifSegment() + dqt + frameHeader(0xC9, 8, 3) + dac + scanHeader(3, 0, 63) +
             data(1) + eoi;
    case Layout::Lossless:
      // In a lossless scan the first spectral value selects the predictor, here 1, and no
      // quantisation table is needed.
      return soi + jfifSegment() + frameHeader(0xC3, 8, 3) + dht + scanHeader(3, 1, 0) + data(1) +
             eoi;
    case Layout::ExifThumbnail:
      return soi + jfifSegment() + exifSegment(thumbnail()) + dqt + frameHeader(0xC0, 8, 3) + dht +
             scanHeader(3, 0, 63) + data(1) + eoi;
    case Layout::ExifOnly:
      return soi + exifSegment(thumbnail()) + dqt + frameHeader(0xC0, 8, 3) + dht +
             scanHeader(3, 0, 63) + data(1) + eoi;
    case Layout::AdobeOnly:
      return soi + adobeSegment() + dqt + frameHeader(0xC0, 8, 3) + dht + scanHeader(3, 0, 63) +
             data(1) + eoi;
    case Layout::FillBytes:
      return soi + fill + jfifSegment() + dqt + fill + frameHeader(0xC0, 8, 3) + dht + fill +
             scanHeader(3, 0, 63) + data(1) + fill + eoi;
    case Layout::Everything:
      // The thumbnail and the comment both contain FF D8, so a reader must step over segments by
      // their length, not search for markers. The DC segment repeats the frame header's 48 lines,
      // and marker 01 stands alone without a length.
      return soi + jfifSegment() + exifSegment(thumbnail()) +
             segment(0xE2, "ICC_PROFILE" + std::string(1, '\0') + "\x01\x01 profile") +
             adobeSegment() + segment(0xFE, "made by the test \xFF\xD8\xFF in a comment") + dqt +
             dri + frameHeader(0xCA, 8, 3) + dht + dac + fill + scanHeader(3, 0, 0) + data(1, 41) +
             segment(0xDC, std::string("\x00\x30", 2)) + bareMarker(0x01) + dht +
             scanHeader(1, 1, 63) + data(2, 53) + fill + eoi;
  }
  throw std::logic_error("unknown layout");
}

namespace {

// Entropy-coded bits, padded with ones and with every FF byte stuffed.
class BitWriter {
 public:
  void put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      byte_ = static_cast<unsigned char>(byte_ << 1 | (value >> i & 1));
      if (++filled_ == 8) flush();
    }
  }
  // A single 0 bit comes out as 7F. The buffer is moved out, so finish a writer once and then drop
  // it.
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
  // Partial blocks at the edges count as whole ones: 65 x 48 makes 9 x 6 = 54.
  const auto blocks =
      static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>((height + 7) / 8);
  std::string p = "\xFF\xD8";
  p += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                    static_cast<char>(width >> 8), static_cast<char>(width & 0xFF),
                    static_cast<char>(components)};
  for (int c = 0; c < components; ++c) frame += std::string{static_cast<char>(c + 1), 0x11, 0};
  p += segment(0xC2, frame);
  // DC table 0: one code "0" for a difference of size 0. AC table 0: the end-
  // of-band runs EOB0..EOB14 (symbols 0x00..0xE0), four bits each.
  std::string dc(1, '\0');
  dc += std::string{1};
  dc += std::string(15, '\0');
  dc += '\0';
  std::string ac(1, '\x10');
  // The 15 codes of length 4 are assigned in order, 0000 to 1110, so the code for EOBn is n
  // itself. The scan loop below relies on this when it writes n in four bits.
  ac += std::string(3, '\0') + std::string{15} + std::string(12, '\0');
  for (int n = 0; n <= 14; ++n) ac += static_cast<char>(n << 4);
  p += segment(0xC4, dc + ac);
  // The DC scan: every block's difference is 0 (interleaved, one block per
  // component and MCU as every component is sampled 1x1).
  std::string sos{static_cast<char>(components)};
  for (int c = 0; c < components; ++c) sos += std::string{static_cast<char>(c + 1), 0};
  sos += std::string{0, 0, 0};
  p += segment(0xDA, sos);
  {
    BitWriter bits;
    for (std::size_t b = 0; b < blocks * static_cast<std::size_t>(components); ++b) bits.put(0, 1);
    p += bits.finish();
  }
  for (int c = 0; c < components; ++c) {
    for (int k = 1; k < 64; ++k) {
      for (int al = refinements; al >= 0; --al) {
        // A first scan names no earlier pass; each later one names the position before it. With
        // refinements = 2, the pairs (ah, al) are (0, 2), (2, 1) and (1, 0). The two share one
        // byte, so each must stay below 16.
        const int ah = al == refinements ? 0 : al + 1;
        p += segment(0xDA, std::string{1, static_cast<char>(c + 1), 0, static_cast<char>(k),
                                         static_cast<char>(k), static_cast<char>(ah << 4 | al)});
        BitWriter bits;
        // EOBn covers 2^n blocks plus the number in its n extra bits, at most 32767 for n = 14.
        // For 100 blocks n is 6 and the extra bits hold 36: 0110 100100, padded to 69 3F. No
        // coefficient ever becomes non-zero, so refinement scans need no correction bits and take
        // the same data as first scans.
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
  // Steps by segment length: a JFIF segment of length 16 takes `at` from 2 to 20. The frame header
  // must therefore be C0 to C3 and come before any scan, fill byte or marker without a length. The
  // bound keeps accesses up to at + 8 inside the string.
  for (std::size_t at = 2; at + 9 < p.size();) {
    const auto m = static_cast<unsigned char>(p[at + 1]);
    if (m >= 0xC0 && m <= 0xC3) {
      p[at + 5] = static_cast<char>(height >> 8);
      p[at + 6] = static_cast<char>(height & 0xFF);
      p[at + 7] = static_cast<char>(width >> 8);
      p[at + 8] = static_cast<char>(width & 0xFF);
      return p;
    }
    // Without the casts to unsigned char, a length byte of 80 or more would turn negative where
    // char is signed.
    at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(p[at + 2])) << 8 |
               static_cast<unsigned char>(p[at + 3]));
  }
  throw std::runtime_error("no frame header");
}


std::string picture(std::uint32_t seed, Frame frame, std::size_t entropyBytes) {
  PictureSpec recipe;
  recipe.entropyBytes = entropyBytes;
  recipe.frame = frame;
  recipe.seed = seed;
  return makePicture(recipe);
}

// Subfolders are not entered, and the extension must match exactly, so a file ending in ".JPG" is
// left out.
std::map<std::string, std::string> pictures(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  if (!std::filesystem::is_directory(folder)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".jpg") {
      found[entry.path().filename().string()] = readFile(entry.path());
    }
  }
  return found;
}

}  // namespace mabrel::fixtures
