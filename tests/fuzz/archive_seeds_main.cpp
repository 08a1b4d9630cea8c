// Writes the archive fuzzer's seeds: small archives of every kind the test
// fixtures make, holding tiny pictures, nested, cut and encrypted. Run once by
// hand and keep the files:
//
//   archive_fuzz_seeds tests/fuzz/corpus/archive
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive_fixtures.h"
#include "testing/jpeg_fixtures.h"

int main(int argc, char** argv) {
  using namespace mabrel::fixtures;
  if (argc != 2) {
    std::fprintf(stderr, "usage: archive_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::string a = makeLaidOutPicture(Layout::Baseline, 1, 40);
  const std::string b = makeLaidOutPicture(Layout::ExifThumbnail, 2, 30);
  const std::string c = makeLaidOutPicture(Layout::Progressive, 3, 20);
  const std::vector<Member> members = {{"a.jpg", a}, {"d/b.jpg", "xy" + b}, {"c.jpg", c}};
  for (const auto& [kind, name] : kKinds) {
    if (kind == Kind::Iso9660) continue;  // 32 KiB of system area alone
    writeFile(folder / name, makeArchive(kind, members));
  }
  const std::string inner = makeArchive(Kind::TarGz, members);
  writeFile(folder / "nested.zip",
            makeArchive(Kind::ZipDeflated, {{"in.tar.gz", inner}, {"e.jpg", a}}));
  const std::string zip = makeArchive(Kind::ZipDeflated, members);
  writeFile(folder / "cut.zip", zip.substr(0, zip.size() / 2));
  writeFile(folder / "encrypted.zip", makeArchive(Kind::ZipDeflated, {{"a.jpg", a, true}}));
  // A gzip stream whose content begins with a zero block, as a disk image's
  // does, and one cut short.
  writeFile(folder / "zero-block.gz", makeArchive(Kind::Gzip, {{"z", std::string(512, '\0') + a}}));
  const std::string gzip = makeArchive(Kind::Gzip, {{"c.jpg", c}});
  writeFile(folder / "cut.gz", gzip.substr(0, gzip.size() * 3 / 4));
  return 0;
}
