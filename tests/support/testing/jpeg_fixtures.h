// Generated JPEG pictures for tests and benchmarks.
//
// The pictures are structurally valid JFIF streams (markers, segment lengths,
// stuffed entropy data) with pseudo-random content, so they are cheap to make
// at any size and every byte position is known exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace mabrel::fixtures {

enum class Frame {
  Baseline,     // SOF0 with three components: carries FF C0 00 11
  Greyscale,    // SOF0 with one component: FF C0 00 0B
  Progressive,  // SOF2 with three components, several scans
};

struct PictureSpec {
  std::size_t entropyBytes = 1000;  // bytes of entropy-coded data per scan
  Frame frame = Frame::Baseline;
  bool jfif = true;  // APP0 "JFIF" segment right after FF D8
  std::uint32_t seed = 1;
};

// One whole picture, FF D8 ... FF D9.
std::string makePicture(const PictureSpec& recipe);

// The same with a JFIF segment, told by its seed (and frame and size).
std::string picture(std::uint32_t seed, Frame frame = Frame::Baseline,
                    std::size_t entropyBytes = 1000);

// n pseudo-random bytes. With `clean`, they hold none of the bytes FF and 4A,
// so no JFIF identifier, frame header or end marker can form in or across them.
std::string randomBytes(std::size_t n, std::uint32_t seed, bool clean = false);

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// The pictures a run left in `folder`: each ".jpg" file's name and bytes;
// none when the folder is missing.
std::map<std::string, std::string> pictures(const std::filesystem::path& folder);

// Building blocks for pictures of any layout, byte for byte as encoders
// write them.

// One marker segment: FF, marker, two length bytes (body size + 2), body.
std::string segment(unsigned char marker, const std::string& body);
// A marker without a length (RSTn, TEM, SOI, EOI): FF, code.
std::string bareMarker(unsigned char code);
// A frame header segment SOFn (marker C0-CF) for a 64 x 48 frame.
std::string frameHeader(unsigned char marker, int precision, int components);
// A scan header SOS over components 1..components, spectral range ss..se.
std::string scanHeader(int components, int ss, int se);
// n bytes of entropy-coded data, every FF stuffed as FF 00; with
// restartInterval > 0 a marker RST0, RST1, ... RST7, RST0, ... follows every
// restartInterval bytes.
std::string entropyData(std::size_t n, std::uint32_t seed, std::size_t restartInterval = 0);
std::string jfifSegment();
// APP14 "Adobe", as written for RGB and CMYK pictures, which have no JFIF.
std::string adobeSegment();
// APP1 "Exif" with a little-endian TIFF body whose IFD1 holds `thumbnail`.
std::string exifSegment(const std::string& thumbnail);
// `segments` inserted right after the FF D8 of `picture`.
std::string insertAfterSoi(const std::string& picture, const std::string& segments);

// The layouts of whole pictures the segment walk must follow.
enum class Layout {
  Baseline,       // JFIF, DQT, SOF0, DHT, one scan
  Progressive,    // SOF2 with five scans and a DHT between scans
  Greyscale,      // SOF0 with one component
  Restarts,       // DRI and RST0-RST7 inside the entropy data
  TwelveBit,      // SOF1 with precision 12
  Arithmetic,     // SOF9 with DAC, no DHT
  Lossless,       // SOF3 predictor scan
  ExifThumbnail,  // JFIF, then Exif holding a whole baseline thumbnail
  ExifOnly,       // Exif with a thumbnail, no JFIF
  AdobeOnly,      // APP14 Adobe, three components, no JFIF
  FillBytes,      // FF FF fill before markers
  Everything,     // every segment kind above in one picture, plus COM and DNL
};

struct LayoutCase {
  Layout layout;
  const char* name;
};
// Every layout once, with a name for test output.
extern const LayoutCase kLayouts[12];

// One whole picture of the given layout, FF D8 ... FF D9.
std::string makeLaidOutPicture(Layout layout, std::uint32_t seed = 1,
                               std::size_t entropyBytes = 300);

// A valid progressive picture of `components` (1 or 3) uniform grey
// components, width x height, with 1 + components * 63 * (refinements + 1)
// scans: the DC scan, then for every component and every AC coefficient a
// first scan at point transform `refinements` and that many refinement scans,
// each an end-of-band run over every block. Small in bytes, and as costly to
// decode as its scans times its blocks.
std::string manyScanPicture(int width, int height, int components, int refinements);

// `picture` with its frame header claiming `width` x `height`.
std::string withClaimedSize(const std::string& picture, int width, int height);

}  // namespace mabrel::fixtures
