/*
 * Builds JPEG-shaped byte strings in memory and moves whole files between disk and strings.
 * makePicture appends the tables, frame header and scan headers through putSegment and follows
 * each scan header with putEntropy output. One generator, seeded from the recipe, runs through all
 * scans of a picture, so the same recipe gives the same bytes again with the same standard
 * library.
 */
#include "support/jpeg_fixtures.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace mabrel::fixtures {
namespace {

// The length field counts its own two bytes but not the marker, so a 15-byte body is stored as 17,
// 00 11. The field ends at 65535, which limits a body to 65533 bytes.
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
  // n counts the bytes before stuffing; every FF drawn makes the output one byte longer.
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < n; ++i) {
    const int b = byte(rng);
    out += static_cast<char>(b);
    if (b == 0xFF) out += '\0';
  }
}

std::string frameBody(int components) {
  std::string body;
  body += '\x08';          // precision
  // The explicit length keeps the 00, at which a plain literal would end.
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
  std::string dqt(1, '\0');
  // The values run from 1 to 50 and start over (i = 49 gives 50, i = 50 gives 1), so no entry is
  // zero, which JPEG forbids.
  for (int i = 0; i < 64; ++i) dqt += static_cast<char>(1 + i % 50);
  putSegment(out, 0xDB, dqt);
  const int components = recipe.frame == Frame::Greyscale ? 1 : 3;
  putSegment(out, recipe.frame == Frame::Progressive ? 0xC2 : 0xC0, frameBody(components));
  std::string dht("\x00", 1);
  // One code of each length from 1 to 16, so exactly 16 symbols must follow.
  dht += std::string(16, '\x01');
  for (int i = 0; i < 16; ++i) dht += static_cast<char>(i);
  putSegment(out, 0xC4, dht);
  if (recipe.frame == Frame::Progressive) {
    putSegment(out, 0xDA, scanBody(components, 0, 0));
    // The three scans share entropyBytes and the last takes the remainder: 1000 is split into 333,
    // 333 and 334.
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
    if (clean && b >= 0x4A) ++b;  // skip 4A ("J")
    c = static_cast<char>(b);     // clean range tops out at FE
  }
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mabrel::fixtures
