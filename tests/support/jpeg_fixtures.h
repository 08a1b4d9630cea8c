// Generated JPEG pictures for tests and benchmarks.
//
// The pictures are structurally valid JFIF streams (markers, segment lengths,
// stuffed entropy data) with pseudo-random content, so they are cheap to make
// at any size and every byte position is known exactly.
#pragma once

#include <cstdint>
#include <filesystem>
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
  bool jfif = true;                 // APP0 "JFIF" segment right after FF D8
  std::uint32_t seed = 1;
};

// One whole picture, FF D8 ... FF D9.
std::string makePicture(const PictureSpec& recipe);

// n pseudo-random bytes. With `clean`, they hold none of the bytes FF and 4A,
// so no JFIF identifier, frame header or end marker can form in or across them.
std::string randomBytes(std::size_t n, std::uint32_t seed, bool clean = false);

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace mabrel::fixtures
