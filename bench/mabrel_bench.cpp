// mabrel-bench: the scanners' and the extractor's speed and memory beside
// cat's and cp's, in one run.
//
// Generates its inputs deterministically in a temporary folder, warms the page
// cache, then times each command as a separate process (median of several
// runs) and reads its peak memory from the kernel's accounting:
//   stored       about 1 GiB of stored 3-8 MB baseline pictures with small
//                headers between them, as in an archive that does not compress
//   carried      one progressive JFIF picture at the start followed by about
//                1 GiB with no baseline frame header, so the first picture is
//                carried to the end of the source
//   cut          about 1 GiB of 3-8 MB pictures of several layouts, each with
//                an Exif thumbnail and cut before its end, so that every walk
//                of the segment-walking rule fails and the search goes back to
//                the thumbnail
//   chained      picture starts chained through comment segments, each walk
//                running to the end of the chain (600 KB, and 100 times that)
//   one picture  a single baseline picture of about 1 GiB
//   many         10,000 small documents (1-16 KiB) in one folder, one in two
//                holding a small picture, for -r and -j
//   real         pictures encoded by TurboJPEG (about an eighth of the size),
//                joined, and zipped deflated and stored, for --archives and
//                --verify (where the build has them)
//   layers       (where the build has them) about a tenth as much of
//                pictures stored as BLOBs in an SQLite database, and as many
//                3-8 MB pictures as files on a FAT image made by mkfs.vfat
//                and mcopy, each read through its layer with every stream
//                scanned by --any-jpeg's rule
//   verified     the real pictures joined (about 200 MiB at --mib 1024),
//                decoded by --verify's verifier on one thread and on every
//                core, at the smallest scale and at full size (which takes
//                more memory than --verify's bounds allow for), against
//                djpeg -scale 1/8 of each and mabrel-extract --verify: wall
//                time, processor time and wall time over processor time per
//                core (1.0: every core busy all along)
//   claims       pictures whose headers claim much: small ones claiming
//                65500 x 65500, progressive ones of 2,080 scans, and ones
//                just within --verify's bounds, against djpeg of each
// The scans (the window's rule and --any-jpeg's) are timed against cat of the
// same file, the full extraction by mabrel-extract against cp of the same file
// into the same kind of fresh folder; --archives against unzip -p of the
// deflated zip and against --any-jpeg on the stored source and the stored
// zip; --verify's processor time per picture against djpeg's on the same
// pictures (djpeg -scale 1/8, one process per picture, as a peer would); the
// database through its layer against the sqlite3 shell's export of the same
// BLOBs (writefile() into a fresh folder), the FAT image through its layer
// against --any-jpeg's scan of the raw image.
// The many documents: mabrel-extract -r on their folder (listing, and
// extracting into a fresh folder; every core and one) against cat of them
// all, and cp -r of the folder beside the extraction.
// The layers (where built): the base64 probe on one picture of about 1 GiB
// in base64 lines against base64 -d of the same text; the mail layer on an
// mbox of 1-4 MB pictures against base64 -d of its attachments' text; the
// zlib probe on the stored source, which holds no zlib stream, beside the
// --any-jpeg scan, and mabrel-extract -l --archives (the whole full rule) on
// it against -l --any-jpeg; the FAT image the same way, and with --verify
// too (the full rule as the window runs it) against -l --any-jpeg --verify.
// Usage: mabrel-bench [--mib N] [--runs R] [--only GROUP]
//        (GROUP: scan, extract, many, archives, verify or layers; that group
//        of cases alone, and only the inputs it needs)
//        mabrel-bench --scan FILE       (the measured child: one scan)
//        mabrel-bench --scan-any FILE   (the same with the segment-walking rule)
//        mabrel-bench --verify-scan FILE THREADS smallest|full
//                                       (the segment walk with every picture
//                                       decoded, on THREADS threads, 0 every
//                                       core, at the smallest scale or full size)
//        mabrel-bench --probe base64|zlib FILE, --mail FILE (a layer alone)
//        mabrel-bench --layer sqlite|filesystem FILE
//                                       (FILE through a layer, each stream scanned)
//        mabrel-bench --layer-read sqlite|filesystem FILE
//                                       (the same, each stream only read)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef MABREL_BENCH_TURBOJPEG
#include <turbojpeg.h>

#include "extract/verify/verifying_host.h"
#endif
#ifdef MABREL_BENCH_SQLITE
#include "extract/layers/sqlite_layer.h"
#endif
#ifdef MABREL_BENCH_FILESYSTEM
#include "extract/layers/filesystem_layer.h"
#endif

#include "extract/any_jpeg_scanner.h"
#include "extract/jpeg_scanner.h"
#include "extract/layers/base64_probe.h"
#include "extract/layers/mime_layer.h"
#ifdef MABREL_BENCH_ZLIB
#include "extract/layers/zlib_probe.h"
#endif
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mabrel::fixtures::Frame;
using mabrel::fixtures::Layout;

struct Figures {
  double seconds;  // median wall time
  long maxRssKiB;  // largest peak resident set over the runs
  std::string output;
  double cpuSeconds = 0;  // median user + system time
};

struct CountingHost : mabrel::ScanHost {
  std::int64_t pictures = 0;
  void imageFound(std::int64_t, std::int64_t, std::int64_t) override { ++pictures; }
  void progress(std::int64_t) override {}
  void pumpEvents() override {}
};

int scanChild(const char* path) {
  CountingHost host;
  mabrel::JpegScanner scanner(mabrel::buildPatterns());
  const auto length = static_cast<std::int64_t>(fs::file_size(path));
  scanner.scan(path, length, host);
  std::printf(
      "%lld pictures, read %.3f x L\n", static_cast<long long>(host.pictures),
      length ? static_cast<double>(scanner.bytesRead()) / static_cast<double>(length) : 0.0);
  return 0;
}

#ifdef MABREL_BENCH_TURBOJPEG
int verifyScanChild(const char* path, const char* threads, const std::string& scale) {
  CountingHost host;
  std::int64_t broken = 0;
  const auto length = static_cast<std::int64_t>(fs::file_size(path));
  {
    mabrel::VerifyingHost verifying(
        host, path,
        [&](std::string_view, std::int64_t, const mabrel::Verification& v) {
          broken += v.verdict == mabrel::Verification::Verdict::Broken;
        },
        static_cast<unsigned>(std::atoi(threads)), mabrel::VerifyingHost::kDefaultMaxInFlight,
        scale == "full" ? mabrel::PictureVerifier::Scale::Full
                        : mabrel::PictureVerifier::Scale::Smallest);
    mabrel::AnyJpegScanner().scan(path, length, verifying);
    verifying.finish();
  }
  std::printf("%lld whole, %lld broken\n", static_cast<long long>(host.pictures),
              static_cast<long long>(broken));
  return 0;
}
#endif

int scanAnyChild(const char* path) {
  CountingHost host;
  const auto length = static_cast<std::int64_t>(fs::file_size(path));
  const auto summary = mabrel::AnyJpegScanner().scan(path, length, host);
  const double starts = static_cast<double>(summary.pictures + summary.incomplete);
  std::printf("%lld pictures, %lld incomplete, read %.3f x L, %.2f markers per start\n",
              static_cast<long long>(summary.pictures), static_cast<long long>(summary.incomplete),
              length ? static_cast<double>(summary.bytesRead) / static_cast<double>(length) : 0.0,
              starts > 0 ? static_cast<double>(summary.markersWalked) / starts : 0.0);
  return 0;
}

// Counts what a probe writes, as the walk would keep it.
struct CountingTarget final : mabrel::ProbeTarget, mabrel::ProbeSink {
  std::int64_t finds = 0;
  std::int64_t bytes = 0;
  mabrel::ProbeSink* begin(const std::string&, std::int64_t) override {
    ++finds;
    return this;
  }
  void note(mabrel::Note) override {}
  bool write(std::string_view b) override {
    bytes += static_cast<std::int64_t>(b.size());
    return true;
  }
};

// Feeds FILE to a probe in 1 MiB pieces, as the walk reads it.
int probeChild(const std::string& kind, const char* path) {
  std::unique_ptr<mabrel::ProbeLayer> layer;
  if (kind == "base64") layer = std::make_unique<mabrel::Base64ProbeLayer>();
#ifdef MABREL_BENCH_ZLIB
  if (kind == "zlib") layer = std::make_unique<mabrel::ZlibProbeLayer>();
#endif
  if (!layer) return 2;
  CountingTarget target;
  const auto probe = layer->start();
  mabrel::FileByteStream stream(path);
  std::vector<char> block(1 << 20);
  std::int64_t at = 0;
  while (const std::size_t got = stream.read(block.data(), block.size())) {
    probe->feed(at, std::string_view(block.data(), got), target);
    at += static_cast<std::int64_t>(got);
  }
  probe->finish(target);
  std::printf("%lld finds, %lld bytes\n", static_cast<long long>(target.finds),
              static_cast<long long>(target.bytes));
  return 0;
}

// Opens FILE with the mail layer and reads every part.
int mailChild(const char* path) {
  struct Input final : mabrel::LayerInput {
    explicit Input(const char* p) : stream_(p) {}
    mabrel::ByteStream& stream() override { return stream_; }
    std::optional<std::string> file() override { return std::nullopt; }
    std::int64_t size() const override { return -1; }
    mabrel::FileByteStream stream_;
  } input(path);
  struct Reader final : mabrel::LayerContext, mabrel::InnerVisitor {
    std::int64_t parts = 0;
    std::int64_t bytes = 0;
    std::vector<char> block = std::vector<char>(1 << 16);
    bool unpacked(std::int64_t) override { return true; }
    void note(mabrel::Note) override {}
    void pump() override {}
    void inner(const std::string&, mabrel::ByteStream& s, std::int64_t) override {
      ++parts;
      while (const std::size_t got = s.read(block.data(), block.size())) bytes += static_cast<std::int64_t>(got);
    }
  } reader;
  mabrel::MimeLayer().open(input, reader, reader);
  std::printf("%lld parts, %lld bytes\n", static_cast<long long>(reader.parts),
              static_cast<long long>(reader.bytes));
  return 0;
}

// Base64 in lines of 76 characters and `eol`, as mail and PEM have it.
void writeBase64(std::ostream& out, const std::string& bytes, const char* eol) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t k = 0; k < 4; ++k) line += k <= n ? a[(v >> (18 - 6 * k)) & 63] : '=';
    if (line.size() == 76) {
      out << line << eol;
      line.clear();
    }
  }
  if (!line.empty()) out << line << eol;
}

// One picture of about `bytes` as base64 text: `text` with a data: URI's
// head, `bare` the same lines alone, for base64 -d.
void writeEncoded(const fs::path& text, const fs::path& bare, std::int64_t bytes) {
  const auto picture = mabrel::fixtures::makePicture(
      {static_cast<std::size_t>(bytes / 4 * 3), Frame::Baseline, true, 5});
  std::ofstream out(text, std::ios::binary);
  out << "<img src=\"data:image/jpeg;base64,\n";
  writeBase64(out, picture, "\n");
  out << "\">\n";
  std::ofstream alone(bare, std::ios::binary);
  writeBase64(alone, picture, "\n");
}

// An mbox of about `bytes` of mails, each with a picture of 1-4 MB
// attached; `bare` the attachments' base64 text alone, for base64 -d.
void writeMbox(const fs::path& mbox, const fs::path& bare, std::int64_t bytes) {
  std::ofstream out(mbox, std::ios::binary);
  std::ofstream alone(bare, std::ios::binary);
  std::mt19937 rng(11);
  std::int64_t written = 0;
  for (std::uint32_t i = 1; written < bytes; ++i) {
    const auto picture = mabrel::fixtures::makePicture(
        {1'000'000 + rng() % 3'000'000, Frame::Baseline, true, i});
    out << "From sender@example.com Mon Jan  1 00:00:00 2024\nFrom: sender@example.com\n"
           "Subject: photo " << i << "\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b" << i << "\"\n\n--b" << i
        << "\nContent-Type: text/plain\n\nA photo.\n--b" << i
        << "\nContent-Type: image/jpeg\nContent-Disposition: attachment; filename=\"p" << i
        << ".jpg\"\nContent-Transfer-Encoding: base64\n\n";
    writeBase64(out, picture, "\n");
    writeBase64(alone, picture, "\n");
    out << "--b" << i << "--\n\n";
    written += static_cast<std::int64_t>(picture.size()) * 4 / 3;
  }
}

#if defined(MABREL_BENCH_SQLITE) || defined(MABREL_BENCH_FILESYSTEM)
// A layer driven alone on a file as the walk would: no limit, each stream it
// yields scanned as a stream by the segment-walking rule, with one memory
// for all of them (as for an archive's members).
struct LayerDriver final : mabrel::LayerInput, mabrel::LayerContext, mabrel::InnerVisitor {
  LayerDriver(std::string path, bool scan) : path_(std::move(path)), scan_(scan) {}
  mabrel::ByteStream& stream() override { std::abort(); }
  std::optional<std::string> file() override { return path_; }
  std::int64_t size() const override { return -1; }
  bool unpacked(std::int64_t bytes) override {
    unpackedBytes += bytes;
    return true;
  }
  void note(mabrel::Note) override { ++notes; }
  void pump() override {}
  void inner(const std::string&, mabrel::ByteStream& bytes, std::int64_t) override {
    CountingHost host;
    ++streams;
    if (!scan_) {
      static char block[1 << 20];
      while (bytes.read(block, sizeof block) == sizeof block) {
      }
      return;
    }
    pictures += mabrel::AnyJpegScanner()
                    .scanStream(bytes, host, [](const mabrel::StreamPicture&) {},
                                mabrel::AnyJpegScanner::kDefaultHistory, &memory)
                    .pictures;
  }
  mabrel::AnyJpegScanner::Memory memory;
  std::string path_;
  bool scan_;
  std::int64_t unpackedBytes = 0;
  std::int64_t streams = 0;
  std::int64_t pictures = 0;
  std::int64_t notes = 0;
};

int layerChild(const std::string& kind, const char* path, bool scan) {
  std::unique_ptr<mabrel::Layer> layer;
#ifdef MABREL_BENCH_SQLITE
  if (kind == "sqlite") layer = std::make_unique<mabrel::SqliteLayer>();
#endif
#ifdef MABREL_BENCH_FILESYSTEM
  if (kind == "filesystem") layer = std::make_unique<mabrel::FileSystemLayer>();
#endif
  if (!layer) return 2;
  LayerDriver driver(path, scan);
  layer->open(driver, driver, driver);
  std::printf("%lld streams, %lld pictures, %.1f MiB unpacked, %lld notes\n",
              static_cast<long long>(driver.streams), static_cast<long long>(driver.pictures),
              static_cast<double>(driver.unpackedBytes) / (1 << 20),
              static_cast<long long>(driver.notes));
  return 0;
}
#endif

// `count` pictures of `low` to `high` bytes as p0000.jpg, ... in `folder`.
void writePictureFiles(const fs::path& folder, std::int64_t bytes, std::size_t low,
                       std::size_t high) {
  fs::create_directories(folder);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> size(low, high);
  std::int64_t written = 0;
  for (std::uint32_t i = 0; written < bytes; ++i) {
    const auto picture = mabrel::fixtures::makePicture({size(rng), Frame::Baseline, true, i + 1});
    char name[32];
    std::snprintf(name, sizeof name, "p%04u.jpg", i);
    mabrel::fixtures::writeFile(folder / name, picture);
    written += static_cast<std::int64_t>(picture.size());
  }
}

// Runs argv as a child process `runs` times with stdout captured to `outFile`;
// `prepare` runs, untimed, before each run.
Figures measure(const std::vector<std::string>& argv, int runs, const fs::path& outFile,
                const std::function<void()>& prepare = {}) {
  std::vector<double> times;
  std::vector<double> cpu;
  long maxRss = 0;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::perror(args[0]);
      std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0]);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(stop - start).count());
    cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    maxRss = std::max(maxRss, usage.ru_maxrss);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::string output;
  if (outFile != "/dev/null") {
    std::ifstream in(outFile);
    std::getline(in, output);
  }
  return {times[times.size() / 2], maxRss, output, cpu[cpu.size() / 2]};
}

// About `bytes` of stored pictures of 3-8 MB, each behind a small header.
void writeStored(const fs::path& path, std::int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(3'000'000, 8'000'000);
  std::int64_t written = 0;
  for (std::uint32_t i = 0; written < bytes; ++i) {
    const auto header = mabrel::fixtures::randomBytes(30 + i % 40, i, true);
    const auto picture = mabrel::fixtures::makePicture({size(rng), Frame::Baseline, true, i + 1});
    out << header << picture;
    written += static_cast<std::int64_t>(header.size() + picture.size());
  }
}

// One progressive picture, then about `bytes` of progressive pictures and
// headers: no FF C0 00 11 anywhere.
void writeCarried(const fs::path& path, std::int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::int64_t written = 0;
  for (std::uint32_t i = 0; written < bytes; ++i) {
    const auto header = mabrel::fixtures::randomBytes(30 + i % 40, i, true);
    const auto picture =
        mabrel::fixtures::makePicture({5'000'000, Frame::Progressive, true, i + 1});
    out << picture << header;
    written += static_cast<std::int64_t>(header.size() + picture.size());
  }
}

// About `bytes` of 3-8 MB pictures of several layouts, each holding an Exif
// thumbnail and missing its last kilobyte, with filler between them.
void writeCut(const fs::path& path, std::int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(2024);
  const Layout layouts[] = {Layout::Baseline, Layout::Progressive, Layout::ExifThumbnail,
                            Layout::Restarts, Layout::Greyscale};
  const auto exif = mabrel::fixtures::exifSegment(
      mabrel::fixtures::makeLaidOutPicture(Layout::Baseline, 7, 6000));
  std::int64_t written = 0;
  for (std::uint32_t i = 0; written < bytes; ++i) {
    // Five scans' worth in the progressive layout, one in the others.
    const auto entropy = static_cast<std::size_t>(3'000'000 + rng() % 5'000'000);
    const Layout layout = layouts[i % 5];
    auto picture = mabrel::fixtures::insertAfterSoi(
        mabrel::fixtures::makeLaidOutPicture(layout, i,
                                             layout == Layout::Progressive ? entropy / 5 : entropy),
        exif);
    picture.resize(picture.size() - 1000);
    picture += mabrel::fixtures::randomBytes(100 + rng() % 3000, rng(), true);
    out << picture;
    written += static_cast<std::int64_t>(picture.size());
  }
}

// `links` picture starts FF D8 FF FE 00 04, each comment holding the next
// start's FF D8: the walk from every start runs through all later ones and
// fails at the end.
void writeChained(const fs::path& path, std::int64_t links) {
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t i = 0; i < links; ++i) out.write("\xFF\xD8\xFF\xFE\x00\x04", 6);
  out << "end";
}

#ifdef MABREL_BENCH_TURBOJPEG
// `count` photographs' worth of pictures (2400 x 1600, quality 90, gradients
// and noise, so that deflate saves a few per cent as it does on real ones),
// each written to `folder` and all of them joined into `joined`.
void writeReal(const fs::path& folder, const fs::path& joined, int count) {
  fs::create_directories(folder);
  std::ofstream all(joined, std::ios::binary);
  const int w = 2400;
  const int h = 1600;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(3);
  for (int i = 0; i < count; ++i) {
    // A fresh encoder each time: TurboJPEG 2.1 carries a progressive
    // picture's settings into the next one made with the same handle, whose
    // entropy data then does not decode.
    tjhandle encoder = tjInitCompress();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int v =
              ((x + i * 37) * (3 + c) / 7 + y * (5 - c) / 5) % 200 + static_cast<int>(rng() % 48);
          pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>(v);
        }
      }
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, pixels.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90,
                i % 4 == 3 ? TJFLAG_PROGRESSIVE : 0);
    char name[32];
    std::snprintf(name, sizeof name, "p%04d.jpg", i);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<char*>(jpeg), size);
    all << mabrel::fixtures::randomBytes(100, static_cast<std::uint32_t>(i), true);
    all.write(reinterpret_cast<char*>(jpeg), static_cast<std::streamsize>(size));
    tjFree(jpeg);
    tjDestroy(encoder);
  }
}
#endif

// `count` small documents in `folder`: 1-16 KiB of filler, every second one
// with a picture of about 2 KB inside.
void writeMany(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> size(1024, 16384);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%05d.bin", i);
    const std::size_t bytes = size(rng);
    std::string document =
        mabrel::fixtures::randomBytes(bytes / 2, static_cast<std::uint32_t>(i), true);
    if (i % 2 == 0) {
      document += mabrel::fixtures::makePicture(
          {2000, Frame::Baseline, true, static_cast<std::uint32_t>(i + 1)});
    }
    document +=
        mabrel::fixtures::randomBytes(bytes - bytes / 2, static_cast<std::uint32_t>(i) + 1, true);
    mabrel::fixtures::writeFile(folder / name, document);
  }
}

void row(const char* what, const Figures& f, double reference) {
  std::printf("  %-28s %8.3f s %8.2f x %8ld KiB   %s\n", what, f.seconds, f.seconds / reference,
              f.maxRssKiB, f.output.c_str());
}

// A fresh, empty output folder, with the previous run's pictures flushed and
// gone so that their write-back does not fall into the next timing.
void freshFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directory(folder);
  sync();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan") return scanChild(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--scan-any") return scanAnyChild(argv[2]);
#ifdef MABREL_BENCH_TURBOJPEG
  if (argc == 5 && std::string(argv[1]) == "--verify-scan") {
    return verifyScanChild(argv[2], argv[3], argv[4]);
  }
#endif
  if (argc == 4 && std::string(argv[1]) == "--probe") return probeChild(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--mail") return mailChild(argv[2]);
#if defined(MABREL_BENCH_SQLITE) || defined(MABREL_BENCH_FILESYSTEM)
  if (argc == 4 && std::string(argv[1]) == "--layer") return layerChild(argv[2], argv[3], true);
  if (argc == 4 && std::string(argv[1]) == "--layer-read") {
    return layerChild(argv[2], argv[3], false);
  }
#endif
  std::int64_t mib = 1024;
  int runs = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib")
      mib = std::atoll(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (flag == "--only")
      only = argv[i + 1];
  }
  static const std::set<std::string> kGroups = {"scan",     "extract", "many",
                                                "archives", "verify",  "layers"};
  if (!only.empty() && kGroups.count(only) == 0) {
    std::fprintf(stderr, "--only takes scan, extract, many, archives, verify or layers\n");
    return 2;
  }
  const auto wanted = [&](const char* group) { return only.empty() || only == group; };
  const std::string self = fs::canonical("/proc/self/exe").string();
  mabrel::fixtures::TempDir dir;
  const auto stored = dir / "stored.bin";
  const auto carried = dir / "carried.bin";
  const auto cut = dir / "cut.bin";
  const auto chained = dir / "chained.bin";
  const auto chained100 = dir / "chained-100x.bin";
  const auto huge = dir / "huge.bin";
  const auto out = dir / "out.txt";
  const auto pictures = dir / "pictures";
  const auto many = dir / "many";
  constexpr int kManyCount = 10'000;
  const auto realFolder = dir / "real";
  const auto real = dir / "real.bin";
  const auto realZip = dir / "real.zip";
  const auto realStoredZip = dir / "real-stored.zip";
  const auto encoded = dir / "encoded.html";
  const auto encodedBare = dir / "encoded.b64";
  const auto mbox = dir / "mail.mbox";
  const auto mboxBare = dir / "attachments.b64";
  [[maybe_unused]] const int realCount = static_cast<int>(std::max<std::int64_t>(mib / 8, 4));
  std::printf("generating %lld MiB inputs in %s ...\n", static_cast<long long>(mib),
              dir.path().c_str());
  // Generate in a child process: a spawned command's peak memory counts the
  // spawning process's resident memory too, so the launcher must stay small.
  std::fflush(stdout);
  if (const pid_t pid = fork(); pid == 0) {
    if (wanted("scan") || wanted("extract") || wanted("archives") || wanted("layers")) {
      writeStored(stored, mib << 20);
    }
    if (wanted("many")) writeMany(many, kManyCount);
    if (wanted("scan")) {
      writeCarried(carried, mib << 20);
      writeCut(cut, mib << 20);
      writeChained(chained, 100'000);
      writeChained(chained100, 10'000'000);
    }
    if (wanted("extract")) {
      mabrel::fixtures::writeFile(
          huge, mabrel::fixtures::makePicture(
                    {static_cast<std::size_t>(mib) << 20, Frame::Baseline, true, 3}));
    }
#ifdef MABREL_BENCH_TURBOJPEG
    if (wanted("archives") || wanted("verify")) writeReal(realFolder, real, realCount);
#endif
    if (wanted("layers")) {
      writePictureFiles(dir / "blobs", (mib << 20) / 10, 200'000, 2'000'000);
      writePictureFiles(dir / "photos", mib << 20, 3'000'000, 8'000'000);
      writeEncoded(encoded, encodedBare, mib << 20);
      writeMbox(mbox, mboxBare, mib << 20);
    }
    _exit(0);
  } else {
    waitpid(pid, nullptr, 0);
  }
  sync();
  // Pages the generator has just written can copy out slower than pages read
  // from disk; where allowed (root), drop them so that every input is timed
  // as it would be after a first read from disk.
  if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop) drop << "1\n";
  const Figures floor = measure({"true"}, 1, "/dev/null");
  std::printf("peak RSS of a do-nothing command from this launcher: %ld KiB\n", floor.maxRssKiB);

  struct ScanCase {
    const char* name;
    fs::path file;
    bool patterns;  // the window's rule too
  };
  for (const auto& [name, file, patterns] :
       {ScanCase{"stored", stored, true}, ScanCase{"carried", carried, true},
        ScanCase{"cut", cut, false}, ScanCase{"chained", chained, false},
        ScanCase{"chained, 100 times longer", chained100, false}}) {
    if (!wanted("scan")) break;
    measure({"cat", file.string()}, 1, "/dev/null");  // warm the page cache
    std::printf("\n%s: %.1f MiB, median of %d runs (time, x cat, peak RSS)\n", name,
                static_cast<double>(fs::file_size(file)) / (1 << 20), runs);
    const Figures cat = measure({"cat", file.string()}, runs, "/dev/null");
    row("cat", {cat.seconds, cat.maxRssKiB, ""}, cat.seconds);
    if (patterns) row("scan", measure({self, "--scan", file.string()}, runs, out), cat.seconds);
    row("scan --any-jpeg", measure({self, "--scan-any", file.string()}, runs, out), cat.seconds);
  }

  for (const auto& [name, file] : {std::pair{"stored", stored}, std::pair{"one picture", huge}}) {
    if (!wanted("extract")) break;
    measure({"cat", file.string()}, 1, "/dev/null");
    std::printf(
        "\nextracting %s: %.0f MiB into a fresh folder, median of %d runs "
        "(time, x cp, peak RSS)\n",
        name, static_cast<double>(fs::file_size(file)) / (1 << 20), runs);
    const auto prepare = [&] { freshFolder(pictures); };
    const Figures cp =
        measure({"cp", file.string(), pictures.string()}, runs, "/dev/null", prepare);
    row("cp", {cp.seconds, cp.maxRssKiB, ""}, cp.seconds);
    row("mabrel-extract",
        measure({MABREL_EXTRACT, "-d", pictures.string(), file.string()}, runs, out, prepare),
        cp.seconds);
    row("mabrel-extract --any-jpeg",
        measure({MABREL_EXTRACT, "--any-jpeg", "-d", pictures.string(), file.string()}, runs, out,
                prepare),
        cp.seconds);
    // What the file system charges for many files instead of one: cp -r of
    // the pictures just written, each its own file, from the page cache.
    if (std::distance(fs::directory_iterator(pictures), fs::directory_iterator()) > 1) {
      const auto copies = dir / "copies";
      fs::remove_all(copies);
      fs::rename(pictures, copies);
      std::system(("cat '" + copies.string() + "'/* > /dev/null").c_str());
      row("cp -r of its pictures",
          measure({"cp", "-r", copies.string(), pictures.string()}, runs, "/dev/null", prepare),
          cp.seconds);
      fs::remove_all(copies);
    }
  }

#ifdef MABREL_BENCH_TURBOJPEG
  if (wanted("verify")) {
    // The real pictures decoded by one thread and by every core.
    measure({"cat", real.string()}, 1, "/dev/null");
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    std::printf(
        "\n--verify's decoding of %d real pictures (%.1f MiB), %u cores, median of %d runs "
        "(time, processor time, time / (processor time / cores), peak RSS)\n",
        realCount, static_cast<double>(fs::file_size(real)) / (1 << 20), cores, runs);
    const auto spread = [&](const char* what, const Figures& f) {
      std::printf("  %-34s %8.3f s %8.3f s cpu %6.2f x %8ld KiB   %s\n", what, f.seconds,
                  f.cpuSeconds, f.seconds / (f.cpuSeconds / cores), f.maxRssKiB,
                  f.output.c_str());
    };
    spread("djpeg -scale 1/8, each",
           measure({"sh", "-c",
                    "for f in '" + realFolder.string() +
                        "'/*.jpg; do djpeg -scale 1/8 \"$f\" > /dev/null; done"},
                   runs, "/dev/null"));
    spread("scan --any-jpeg, no decoding", measure({self, "--scan-any", real.string()}, runs, out));
    spread("verifier, 1 thread, 1/8 scale",
           measure({self, "--verify-scan", real.string(), "1", "smallest"}, runs, out));
    spread("verifier, every core, 1/8 scale",
           measure({self, "--verify-scan", real.string(), "0", "smallest"}, runs, out));
    spread("verifier, every core, full size",
           measure({self, "--verify-scan", real.string(), "0", "full"}, runs, out));
    spread("mabrel-extract --any-jpeg --verify",
           measure({MABREL_EXTRACT, "--any-jpeg", "--verify", "-q", "-d", pictures.string(),
                    real.string()},
                   runs, out, [&] { freshFolder(pictures); }));
    // Pictures whose headers claim much: each kind joined into one source
    // for --verify, and one file each for djpeg.
    std::printf(
        "\n--verify on pictures that claim much, median of %d runs (time, x djpeg -scale 1/8 of "
        "each, peak RSS)\n",
        runs);
    namespace fx = mabrel::fixtures;
    // A real 32 x 32 picture.
    std::string small;
    {
      std::vector<unsigned char> pixels(32 * 32 * 3);
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
      tjhandle encoder = tjInitCompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(encoder, pixels.data(), 32, 0, 32, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
      small.assign(reinterpret_cast<char*>(jpeg), size);
      tjFree(jpeg);
      tjDestroy(encoder);
    }
    struct Kind {
      const char* name;
      std::string picture;
      int copies;
    } kinds[] = {
        {"32x32 claiming 65500x65500", fx::withClaimedSize(small, 65500, 65500), 30},
        {"2000x1500, 2080 scans", fx::manyScanPicture(2000, 1500, 3, 10), 4},
        {"4000x3000 grey, 64 scans", fx::manyScanPicture(4000, 3000, 1, 0), 6},
    };
    for (const Kind& k : kinds) {
      const fs::path folder = dir / "claims";
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::string joined;
      for (int i = 0; i < k.copies; ++i) {
        fx::writeFile(folder / ("p" + std::to_string(i) + ".jpg"), k.picture);
        joined += k.picture;
      }
      const fs::path source = dir / "claims.bin";
      fx::writeFile(source, joined);
      std::printf(" %d x %s (%.1f KiB each)\n", k.copies, k.name,
                  static_cast<double>(k.picture.size()) / 1024);
      const Figures djpeg = measure({"sh", "-c",
                                     "for f in '" + folder.string() +
                                         "'/*.jpg; do djpeg -scale 1/8 \"$f\" > /dev/null 2>&1; done; true"},
                                    runs, "/dev/null");
      row("djpeg -scale 1/8, each", djpeg, djpeg.seconds);
      row("mabrel-extract --verify",
          measure({MABREL_EXTRACT, "--any-jpeg", "--verify", "-q", "-d", pictures.string(),
                   source.string()},
                  runs, out, [&] { freshFolder(pictures); }),
          djpeg.seconds);
    }
  }
#endif
  if (wanted("many")) {
    const std::string all = "cat '" + many.string() + "'/* > /dev/null";
    std::system(all.c_str());  // warm the page cache
    std::printf(
        "\n%d small documents in a folder (%.1f MiB), -r, median of %d runs "
        "(time, x cat, peak RSS)\n",
        kManyCount,
        [&] {
          double total = 0;
          for (const auto& e : fs::directory_iterator(many))
            total += static_cast<double>(e.file_size());
          return total / (1 << 20);
        }(),
        runs);
    const Figures cat = measure({"sh", "-c", all}, runs, "/dev/null");
    row("cat FOLDER/*", {cat.seconds, cat.maxRssKiB, ""}, cat.seconds);
    row("mabrel-extract -r -l", measure({MABREL_EXTRACT, "-r", "-l", many.string()}, runs, out),
        cat.seconds);
    row("mabrel-extract -r -l -j 1",
        measure({MABREL_EXTRACT, "-r", "-l", "-j", "1", many.string()}, runs, out), cat.seconds);
    row("mabrel-extract -r -l --any-jpeg",
        measure({MABREL_EXTRACT, "-r", "-l", "--any-jpeg", many.string()}, runs, out), cat.seconds);
    const auto prepare = [&] { freshFolder(pictures); };
    row("mabrel-extract -r -q -d DIR",
        measure({MABREL_EXTRACT, "-r", "-q", "-d", pictures.string(), many.string()}, runs, out,
                prepare),
        cat.seconds);
    row("mabrel-extract -r -q -d DIR -j 1",
        measure({MABREL_EXTRACT, "-r", "-q", "-j", "1", "-d", pictures.string(), many.string()},
                runs, out, prepare),
        cat.seconds);
    // What making the files costs: cp -r of the documents themselves.
    row("cp -r FOLDER",
        measure({"cp", "-r", many.string(), (pictures / "copy").string()}, runs, "/dev/null",
                prepare),
        cat.seconds);
  }

  if (wanted("layers")) {
    const auto mibOf = [](const fs::path& f) { return static_cast<double>(fs::file_size(f)) / (1 << 20); };
    const auto speed = [&](const fs::path& f, const Figures& t) { return mibOf(f) / t.seconds; };
    measure({"cat", encoded.string()}, 1, "/dev/null");
    std::printf(
        "\nbase64: one picture as %.1f MiB of base64 lines, median of %d runs "
        "(time, x base64 -d, peak RSS; MiB/s of text)\n",
        mibOf(encoded), runs);
    const Figures b64 = measure({"base64", "-d", encodedBare.string()}, runs, "/dev/null");
    row("base64 -d", {b64.seconds, b64.maxRssKiB, ""}, b64.seconds);
    const Figures probe = measure({self, "--probe", "base64", encoded.string()}, runs, out);
    row("base64 probe", probe, b64.seconds);
    std::printf("  %-28s %8.0f MiB/s against %.0f MiB/s\n", "decoding speed", speed(encoded, probe),
                speed(encodedBare, b64));

    measure({"cat", mbox.string()}, 1, "/dev/null");
    std::printf(
        "\nmail: an mbox of %.1f MiB of pictures, median of %d runs (time, x base64 -d of its "
        "attachments, peak RSS)\n",
        mibOf(mbox), runs);
    const Figures attachments = measure({"base64", "-d", mboxBare.string()}, runs, "/dev/null");
    row("base64 -d of attachments", {attachments.seconds, attachments.maxRssKiB, ""},
        attachments.seconds);
    row("mail layer", measure({self, "--mail", mbox.string()}, runs, out), attachments.seconds);

#ifdef MABREL_BENCH_ZLIB
    measure({"cat", stored.string()}, 1, "/dev/null");
    std::printf(
        "\nzlib probe on the stored source (no zlib stream): %.1f MiB, median of %d runs "
        "(time, x --any-jpeg scan, peak RSS)\n",
        mibOf(stored), runs);
    const Figures catStored = measure({"cat", stored.string()}, runs, "/dev/null");
    const Figures scan = measure({self, "--scan-any", stored.string()}, runs, out);
    const Figures zlib = measure({self, "--probe", "zlib", stored.string()}, runs, out);
    const Figures base64 = measure({self, "--probe", "base64", stored.string()}, runs, out);
    row("cat", {catStored.seconds, catStored.maxRssKiB, ""}, scan.seconds);
    row("scan --any-jpeg", scan, scan.seconds);
    row("zlib probe, reading too", zlib, scan.seconds);
    row("base64 probe, reading too", base64, scan.seconds);
    // The whole rule as a user runs it: the listing, which writes nothing.
    const Figures anyJpeg = measure({MABREL_EXTRACT, "-q", "-l", "--any-jpeg", stored.string()},
                                    runs, "/dev/null");
    const Figures full = measure({MABREL_EXTRACT, "-q", "-l", "--archives", stored.string()},
                                 runs, "/dev/null");
    std::printf("  against mabrel-extract -l --any-jpeg of the same source:\n");
    row("mabrel-extract -l --any-jpeg", anyJpeg, anyJpeg.seconds);
    row("mabrel-extract -l --archives", full, anyJpeg.seconds);
#endif
  }

#ifdef MABREL_BENCH_SQLITE
  if (wanted("layers")) {
    // The BLOBs in pages of 4096 bytes, SQLite's default, inserted by the shell.
    const auto db = dir / "blobs.db";
    std::string sql = "BEGIN;\nCREATE TABLE photos(id INTEGER PRIMARY KEY, data BLOB);\n";
    std::vector<fs::path> blobs;
    for (const auto& entry : fs::directory_iterator(dir / "blobs")) blobs.push_back(entry.path());
    std::sort(blobs.begin(), blobs.end());
    for (const auto& blob : blobs) {
      sql += "INSERT INTO photos(data) VALUES (readfile('" + blob.string() + "'));\n";
    }
    mabrel::fixtures::writeFile(dir / "blobs.sql", sql + "COMMIT;\n");
    if (std::system(("sqlite3 '" + db.string() + "' < '" + (dir / "blobs.sql").string() + "'").c_str()) != 0) {
      std::fprintf(stderr, "sqlite3 failed (install sqlite3)\n");
      return 1;
    }
    fs::remove_all(dir / "blobs");
    measure({"cat", db.string()}, 1, "/dev/null");
    std::printf(
        "\nSQLite layer on %zu pictures as BLOBs: %.1f MiB, median of %d runs "
        "(time, x sqlite3 export, peak RSS)\n",
        blobs.size(), static_cast<double>(fs::file_size(db)) / (1 << 20), runs);
    const auto prepare = [&] { freshFolder(pictures); };
    const Figures exported = measure(
        {"sqlite3", db.string(),
         "SELECT count(writefile('" + pictures.string() + "/' || id || '.jpg', data)) FROM photos"},
        runs, out, prepare);
    row("sqlite3 writefile() export", exported, exported.seconds);
    const Figures cat = measure({"cat", db.string()}, runs, "/dev/null");
    row("cat", {cat.seconds, cat.maxRssKiB, ""}, exported.seconds);
    row("layer, each BLOB read",
        measure({self, "--layer-read", "sqlite", db.string()}, runs, out), exported.seconds);
    row("layer, each BLOB scanned", measure({self, "--layer", "sqlite", db.string()}, runs, out),
        exported.seconds);
    fs::remove(db);
  }
#endif
#ifdef MABREL_BENCH_FILESYSTEM
  if (wanted("layers")) {
    // FAT32 with room to spare, the pictures copied in by mtools in one go.
    const auto image = dir / "card.img";
    const std::int64_t kib = (mib << 10) * 11 / 10 + 65536;
    if (std::system(("mkfs.vfat -C -F 32 '" + image.string() + "' " + std::to_string(kib) +
                     " >/dev/null && mmd -i '" + image.string() + "' ::DCIM && mcopy -i '" +
                     image.string() + "' '" + (dir / "photos").string() + "'/*.jpg ::DCIM/")
                        .c_str()) != 0) {
      std::fprintf(stderr, "mkfs.vfat or mcopy failed (install dosfstools and mtools)\n");
      return 1;
    }
    fs::remove_all(dir / "photos");
    measure({"cat", image.string()}, 1, "/dev/null");
    std::printf(
        "\nFile-system layer on a FAT image of photos: %.1f MiB, median of %d runs "
        "(time, x --any-jpeg's scan of the image, peak RSS)\n",
        static_cast<double>(fs::file_size(image)) / (1 << 20), runs);
    const Figures raw = measure({self, "--scan-any", image.string()}, runs, out);
    row("scan --any-jpeg of the image", raw, raw.seconds);
    const Figures cat = measure({"cat", image.string()}, runs, "/dev/null");
    row("cat", {cat.seconds, cat.maxRssKiB, ""}, raw.seconds);
    row("layer, each file read",
        measure({self, "--layer-read", "filesystem", image.string()}, runs, out), raw.seconds);
    row("layer, each file scanned",
        measure({self, "--layer", "filesystem", image.string()}, runs, out), raw.seconds);
    // The whole rule on the image: its files through the layer, then its
    // raw scan (each picture of a file left out there) and the probes.
    const Figures anyJpeg =
        measure({MABREL_EXTRACT, "-q", "-l", "--any-jpeg", image.string()}, runs, "/dev/null");
    const Figures full =
        measure({MABREL_EXTRACT, "-q", "-l", "--archives", image.string()}, runs, "/dev/null");
    std::printf("  against mabrel-extract -l --any-jpeg of the image:\n");
    row("mabrel-extract -l --any-jpeg", anyJpeg, anyJpeg.seconds);
    row("mabrel-extract -l --archives", full, anyJpeg.seconds);
#ifdef MABREL_BENCH_TURBOJPEG
    // The full rule as the window runs it, every picture decoded, beside
    // the raw scan's pictures decoded alone.
    const Figures anyVerified = measure(
        {MABREL_EXTRACT, "-q", "-l", "--any-jpeg", "--verify", image.string()}, runs, "/dev/null");
    const Figures fullVerified = measure(
        {MABREL_EXTRACT, "-q", "-l", "--archives", "--verify", image.string()}, runs, "/dev/null");
    std::printf("  against mabrel-extract -l --any-jpeg --verify of the image:\n");
    row("mabrel-extract -l --any-jpeg --verify", anyVerified, anyVerified.seconds);
    row("mabrel-extract -l --archives --verify", fullVerified, anyVerified.seconds);
#endif
    fs::remove(image);
  }
#endif

#if defined(MABREL_BENCH_ARCHIVES) && defined(MABREL_BENCH_TURBOJPEG)
  if (!wanted("archives")) return 0;
  // Archives: the real pictures zipped by zip(1), deflated and stored.
  const std::string files = (realFolder / "*.jpg").string();
  if (std::system(("cd '" + realFolder.string() + "' && zip -q -6 '" + realZip.string() +
                   "' *.jpg && zip -q -0 '" + realStoredZip.string() + "' *.jpg")
                      .c_str()) != 0) {
    std::fprintf(stderr, "zip failed (install zip)\n");
    return 1;
  }
  const auto prepare = [&] { freshFolder(pictures); };
  const auto extract = [&](std::vector<std::string> options, const fs::path& file) {
    std::vector<std::string> argv = {MABREL_EXTRACT};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-d", pictures.string(), file.string()});
    return measure(argv, runs, out, prepare);
  };
  {
    measure({"cat", realZip.string()}, 1, "/dev/null");
    std::printf(
        "\n--archives on %d real pictures zipped deflated: %.1f MiB, median of %d runs "
        "(time, x unzip -p, peak RSS)\n",
        realCount, static_cast<double>(fs::file_size(realZip)) / (1 << 20), runs);
    const Figures unzip =
        measure({"sh", "-c", "unzip -p '" + realZip.string() + "' > /dev/null"}, runs, "/dev/null");
    row("unzip -p ZIP > /dev/null", {unzip.seconds, unzip.maxRssKiB, ""}, unzip.seconds);
    row("mabrel-extract --archives", extract({"--archives"}, realZip), unzip.seconds);
    row("mabrel-extract --any-jpeg", extract({"--any-jpeg"}, realZip), unzip.seconds);
  }
  {
    // The same pictures three levels down, each opened by the walk in turn:
    // the deflated zip stored in a zip, that zip in a tar.gz.
    const fs::path inner = realZip.parent_path() / "inner.zip";
    const fs::path nested = realZip.parent_path() / "nested.tar.gz";
    if (std::system(("cd '" + realZip.parent_path().string() + "' && zip -q -0 -j '" +
                     inner.string() + "' '" + realZip.string() + "' && tar czf '" +
                     nested.string() + "' inner.zip")
                        .c_str()) != 0) {
      std::fprintf(stderr, "zip or tar failed\n");
      return 1;
    }
    measure({"cat", nested.string()}, 1, "/dev/null");
    std::printf(
        "\n--archives on the same pictures nested three deep (tar.gz, zip, zip): %.1f MiB, median "
        "of %d runs (time, x unzip -p of the flat zip, peak RSS)\n",
        static_cast<double>(fs::file_size(nested)) / (1 << 20), runs);
    const Figures unzip =
        measure({"sh", "-c", "unzip -p '" + realZip.string() + "' > /dev/null"}, runs, "/dev/null");
    row("unzip -p ZIP > /dev/null", {unzip.seconds, unzip.maxRssKiB, ""}, unzip.seconds);
    row("mabrel-extract --archives", extract({"--archives"}, realZip), unzip.seconds);
    row("  the same, nested", extract({"--archives"}, nested), unzip.seconds);
  }
  for (const auto& [name, file] : {std::pair{"the stored source", stored},
                                   std::pair{"the real pictures zipped stored", realStoredZip}}) {
    measure({"cat", file.string()}, 1, "/dev/null");
    std::printf("\n--archives on %s: %.1f MiB, median of %d runs (time, x --any-jpeg, peak RSS)\n",
                name, static_cast<double>(fs::file_size(file)) / (1 << 20), runs);
    const Figures any = extract({"--any-jpeg"}, file);
    row("mabrel-extract --any-jpeg", any, any.seconds);
    row("mabrel-extract --archives", extract({"--archives"}, file), any.seconds);
  }
  {
    measure({"cat", real.string()}, 1, "/dev/null");
    std::printf(
        "\n--verify on %d real pictures (%.1f MiB): processor time per picture, median of %d "
        "runs, against djpeg -scale 1/8 of each picture\n",
        realCount, static_cast<double>(fs::file_size(real)) / (1 << 20), runs);
    const Figures plain = extract({"--any-jpeg"}, real);
    const Figures verified = extract({"--any-jpeg", "--verify"}, real);
    const Figures djpeg = measure(
        {"sh", "-c", "for f in " + files + "; do djpeg -scale 1/8 \"$f\" > /dev/null; done"}, runs,
        "/dev/null");
    const auto perPicture = [&](double cpu) { return cpu / realCount * 1000; };
    std::printf("  %-28s %8.3f s %8.2f ms/picture (cpu) %8ld KiB\n", "--any-jpeg", plain.seconds,
                perPicture(plain.cpuSeconds), plain.maxRssKiB);
    std::printf("  %-28s %8.3f s %8.2f ms/picture (cpu) %8ld KiB\n", "--any-jpeg --verify",
                verified.seconds, perPicture(verified.cpuSeconds), verified.maxRssKiB);
    std::printf("  %-28s %8.3f s %8.2f ms/picture (cpu) %8ld KiB\n", "djpeg -scale 1/8, each",
                djpeg.seconds, perPicture(djpeg.cpuSeconds), djpeg.maxRssKiB);
    std::printf("  verification's own cost: %.2f ms/picture (cpu), %.2f x djpeg's\n",
                perPicture(verified.cpuSeconds - plain.cpuSeconds),
                (verified.cpuSeconds - plain.cpuSeconds) / djpeg.cpuSeconds);
  }
#endif
  return 0;
}
