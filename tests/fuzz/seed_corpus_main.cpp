// Writes the fuzzers' seed corpora. Run once by hand and keep the files; the
// fuzzers and the replay tests read them from the corpus folders:
//
//   fuzz_seeds tests/fuzz/corpus      (writes corpus/scanner, settings, any_jpeg)
//
// Scanner seeds are one small input per scan boundary worth starting from, in
// the format of scanner_input.h. Their pictures are tiny fixture pictures (a
// few dozen entropy bytes), so every seed stays around a kilobyte or less
// while the sources they expand to span up to four chunks. Settings seeds are
// settings lines, well-formed and damaged, naming the entries the settings
// fuzzer puts in its scratch folder. Any-JPEG seeds are raw sources holding
// pictures of every segment layout.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/scanner_input.h"
#include "testing/jpeg_fixtures.h"

namespace {

using mabrel::fixtures::Frame;
using Builder = mabrel::fuzz::ScannerInputBuilder;
using Length = Builder::Length;

using Seeds = std::vector<std::pair<std::string, std::string>>;

Seeds scannerSeeds() {
  const std::string baseline = mabrel::fixtures::picture(1, Frame::Baseline, 24);
  const std::string progressive = mabrel::fixtures::picture(1, Frame::Progressive, 24);
  const std::string grey = mabrel::fixtures::picture(1, Frame::Greyscale, 24);
  const std::string identifier = "JFIF";
  const std::string frameHeader("\xFF\xC0\x00\x11", 4);
  const std::string endMarker("\xFF\xD9", 2);

  Seeds seeds;
  auto add = [&](const char* name, const Builder& builder) {
    seeds.emplace_back(name, builder.input());
  };

  add("empty", Builder());
  add("one-baseline", Builder().literal(baseline));
  add("one-progressive", Builder().literal(progressive));
  add("one-greyscale", Builder().literal(grey));
  add("back-to-back", Builder().literal(baseline + baseline + grey + baseline));
  add("progressive-then-baseline",
      Builder().literal(progressive).fill(300, 0x55).literal(baseline));
  add("loose-patterns", Builder().literal("xxJFIF" + frameHeader + "yy" + endMarker + endMarker));
  add("identifier-at-start", Builder().literal("JFIF" + frameHeader + endMarker).literal(baseline));
  add("straddles-boundary", Builder().align(-40, 0x11).literal(baseline));
  add("identifier-in-overlap", Builder().align(-6, 0).literal(baseline));
  add("identifier-across-boundary", Builder().align(-8, 0).literal(baseline));
  add("end-marker-on-boundary",
      Builder()
          .fill(static_cast<std::uint32_t>(200000 - baseline.size() + 1), 0x20)
          .literal(baseline));
  add("frame-header-split",
      Builder().align(-30, 0).literal(baseline.substr(0, 40)).fill(5, 0).literal(baseline));
  add("long-carried", Builder()
                          .literal(baseline.substr(0, 30))
                          .align(0, 0x33)
                          .align(17, 0x44)
                          .literal(baseline.substr(30)));
  add("progressive-carried-to-end",
      Builder().literal(progressive).align(0, 0x66).align(0, 0x67).literal(identifier));
  add("length-multiple-of-chunk",
      Builder(Length::NearBoundary, 2 << 8).align(-60, 0).literal(baseline));
  add("length-near-boundary",
      Builder(Length::NearBoundary, 1 << 8 | 0xFE).align(-20, 0).literal(baseline));
  add("length-shorter", Builder(Length::Shorter, 3).literal(baseline + baseline));
  add("length-longer",
      Builder(Length::Longer, 5000).literal(baseline).literal(identifier + frameHeader));
  add("many-pictures", Builder()
                           .literal(baseline)
                           .repeat(static_cast<std::uint16_t>(baseline.size()), 31)
                           .repeat(2048, 31));
  add("pictures-across-chunks",
      Builder().literal(baseline).fill(1000, 0x90).repeat(1400, 31).repeat(32000, 10));
  add("ff-filler", Builder().fill(200100, 0xFF).literal(baseline));

  return seeds;
}

Seeds settingsSeeds() {
  using namespace std::string_literals;
  return {
      {"folder-and-switch", "\"d\",\"1\"\r\n"},
      {"neither", "\"\",\"\"\r\n"},
      {"comma-in-name", "\"a,b\",\"\"\r\n"},
      {"doubled-quote", "\"q\"\"uote\",\"1\"\r\n"},
      {"japanese", "\"写真 ﾌｫﾙﾀﾞ\",\"1\"\r\n"},
      {"a-file", "\"f\",\"\"\r\n"},
      {"nested-with-separator", "\"d/sub/\",\"yes\"\r\n"},
      {"root", "\"/\",\"1\"\r\n"},
      {"missing-folder", "\"gone\",\"1\"\r\n"},
      {"unquoted", " d ,1\n"},
      {"bom", "\xEF\xBB\xBF\"d\",\"1\"\r\n"},
      {"unclosed-quote", "\"d,\"1\r\n"},
      {"one-item", "\"d\"\r\n"},
      {"text-after-quotes", "\"d\"junk,\"1\"junk,\"extra\"\r\n"},
      {"second-line", "\"\",\"\"\r\n\"d\",\"1\"\r\n"},
      {"cr-only", "\"d\",\"1\"\r\"f\""},
      {"invalid-utf8", "\"\xFF\xFE\xC3\",\"1\"\r\n"},
      {"nul-in-name", "\"d\0x\",\"1\"\r\n"s},
      {"dot-dot", "\"d/sub/../..\",\"\"\r\n"},
  };
}

// Raw sources for the any-JPEG target: every layout between bytes without
// FF, a picture cut short, pictures back to back and one inside another's
// APP1 segment.
Seeds anyJpegSeeds() {
  using mabrel::fixtures::kLayouts;
  using mabrel::fixtures::makeLaidOutPicture;
  using mabrel::fixtures::randomBytes;
  Seeds seeds;
  for (const auto& layout : kLayouts) {
    seeds.emplace_back(std::string("layout-") + layout.name,
                       randomBytes(7, 1, true) + makeLaidOutPicture(layout.layout, 1, 40) +
                           randomBytes(5, 2, true));
  }
  const std::string baseline = makeLaidOutPicture(mabrel::fixtures::Layout::Baseline, 3, 40);
  seeds.emplace_back("cut-short", baseline.substr(0, baseline.size() - 30));
  seeds.emplace_back("back-to-back", baseline + baseline);
  const std::string exif = makeLaidOutPicture(mabrel::fixtures::Layout::ExifThumbnail, 4, 40);
  seeds.emplace_back("exif-cut-after-thumbnail", exif.substr(0, exif.size() * 2 / 3));
  return seeds;
}

void writeAll(const std::filesystem::path& folder, const Seeds& seeds) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) mabrel::fixtures::writeFile(folder / name, bytes);
  std::printf("%zu seeds written to %s\n", seeds.size(), folder.string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  writeAll(root / "scanner", scannerSeeds());
  writeAll(root / "settings", settingsSeeds());
  writeAll(root / "any_jpeg", anyJpegSeeds());
  return 0;
}
