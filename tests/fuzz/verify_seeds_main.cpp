// Writes the verify fuzzer's seeds: sequences of small pictures encoded by
// TurboJPEG, whole, progressive and grey, with hostile ones among them (a
// bogus Huffman table, a cut scan, a header claiming four gigapixels, a
// picture of many scans). Run once by hand and keep the files:
//
//   verify_fuzz_seeds tests/fuzz/corpus/verify
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "testing/jpeg_fixtures.h"
#include "verify_fixtures.h"

int main(int argc, char** argv) {
  using namespace mabrel::fixtures;
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::string next = "<next>";
  const std::string whole = encodePicture({24, 16, 1});
  const std::string progressive = encodePicture({24, 16, 2, true});
  const std::string grey = encodePicture({16, 16, 3, false, true});
  std::string bogus = whole;
  const std::size_t dht = bogus.find("\xFF\xC4");
  for (std::size_t i = 0; i < 16; ++i) bogus[dht + 5 + i] = '\xFF';
  writeFile(folder / "whole", whole);
  writeFile(folder / "kinds", whole + next + progressive + next + grey);
  writeFile(folder / "bogus-huffman-then-whole", bogus + next + whole + next + progressive);
  writeFile(folder / "cut-then-whole", cutPicture(progressive, 40) + next + progressive);
  writeFile(folder / "claimed-size-then-whole",
            withClaimedSize(whole, 65500, 65500) + next + whole);
  writeFile(folder / "many-scans", manyScanPicture(16, 16, 1, 0) + next + grey);
  writeFile(folder / "twelve-bit", makeLaidOutPicture(Layout::TwelveBit, 1, 10) + next + whole);
  // Real 12-bit and lossless pictures, where TurboJPEG 3 encodes them.
  try {
    const std::string twelve = encodePicture({24, 16, 4, false, false, 12});
    writeFile(folder / "twelve-bit-then-cut",
              twelve + next + cutPicture(twelve, 20) + next + twelve);
    const std::string lossless = encodePicture({16, 16, 5, false, true, 16, true});
    writeFile(folder / "lossless-then-cut",
              lossless + next + cutPicture(lossless, 30) + next + lossless);
  } catch (const std::exception&) {
    std::fprintf(stderr, "no 12-bit or lossless seeds: built with TurboJPEG 2\n");
  }
  return 0;
}
