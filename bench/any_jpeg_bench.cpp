// Benchmark of the segment-walking rule (AnyJpegScanner) against cat.
//
//   any_jpeg_bench [MiB] [folder]
//
// Generates, deterministically and in a temporary folder (or `folder`), two
// sources of about MiB mebibytes (default 1024): whole pictures of 3-8 MB of
// several layouts with junk between them, and the same pictures each cut
// before its end marker and holding an Exif thumbnail (every walk fails and
// the search goes back to the thumbnail). For each it prints the best of three
// warm-cache runs of cat and of the scan, their ratio, the bytes the scan read
// divided by the source's length, and the scan's peak memory. Each scan runs
// in a program of its own, which reports its own peak (Linux). With `folder`
// the sources stay there and are used again by the next run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "extract/any_jpeg_scanner.h"
#include "support/jpeg_fixtures.h"

namespace {

using mabrel::fixtures::Layout;
namespace fs = std::filesystem;

class CountingHost final : public mabrel::ScanHost {
 public:
  void imageFound(std::int64_t, std::int64_t, std::int64_t) override {}
  void progress(std::int64_t) override {}
  void pumpEvents() override {}
};

// Writes about `bytes` bytes of pictures; `cut` drops each picture's last
// kilobyte and gives it an Exif thumbnail. Returns the pictures written.
int generate(const fs::path& path, std::int64_t bytes, bool cut) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(2024);
  const Layout layouts[] = {Layout::Baseline, Layout::Progressive, Layout::ExifThumbnail,
                            Layout::Restarts, Layout::Greyscale};
  const std::string thumbnail = mabrel::fixtures::makeLaidOutPicture(Layout::Baseline, 7, 6000);
  std::int64_t written = 0;
  int pictures = 0;
  while (written < bytes) {
    const auto entropy = static_cast<std::size_t>(3'000'000 + rng() % 5'000'000);
    std::string picture = mabrel::fixtures::makeLaidOutPicture(
        layouts[pictures % 5], static_cast<std::uint32_t>(pictures), entropy / 5);
    if (cut) {
      picture = mabrel::fixtures::insertAfterSoi(picture, mabrel::fixtures::exifSegment(thumbnail));
      picture.resize(picture.size() - 1000);
    }
    picture += mabrel::fixtures::randomBytes(100 + rng() % 3000, rng(), true);
    out.write(picture.data(), static_cast<std::streamsize>(picture.size()));
    written += static_cast<std::int64_t>(picture.size());
    ++pictures;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return pictures;
}

double seconds(const std::chrono::steady_clock::duration& d) {
  return std::chrono::duration<double>(d).count();
}

double timeCat(const fs::path& path) {
  const std::string command = "cat '" + path.string() + "' > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 4; ++i) {  // the first run warms the cache
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
    if (i > 0) best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
  }
  return best;
}

struct ScanRun {
  double seconds = 1e9;
  long maxRssKiB = 0;
  double readRatio = 0;
  std::string counts;
};

// Child side: scans and prints "seconds bytesRead pictures incomplete".
int scanChild(const char* path, std::size_t blockSize) {
  const auto length = static_cast<std::int64_t>(fs::file_size(path));
  CountingHost host;
  const mabrel::AnyJpegScanner scanner(blockSize > 0 ? blockSize
                                                     : mabrel::AnyJpegScanner::kDefaultBlockSize);
  const auto t0 = std::chrono::steady_clock::now();
  const auto summary = scanner.scan(path, length, host);
  const double elapsed = seconds(std::chrono::steady_clock::now() - t0);
  long peakKiB = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::atol(line.c_str() + 6);
  }
  std::printf("%.6f %lld %lld %lld %ld\n", elapsed, static_cast<long long>(summary.bytesRead),
              static_cast<long long>(summary.pictures), static_cast<long long>(summary.incomplete),
              peakKiB);
  return 0;
}

ScanRun timeScan(const char* self, const fs::path& path) {
  ScanRun best;
  const auto length = static_cast<double>(fs::file_size(path));
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(self, self, "--scan", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) throw std::runtime_error("scan failed");
    double s = 0;
    long long bytesRead = 0, pictures = 0, incomplete = 0;
    long peakKiB = 0;
    std::sscanf(text.c_str(), "%lf %lld %lld %lld %ld", &s, &bytesRead, &pictures, &incomplete,
                &peakKiB);
    best.maxRssKiB = std::max(best.maxRssKiB, peakKiB);
    if (s < best.seconds) {
      best.seconds = s;
      best.readRatio = static_cast<double>(bytesRead) / length;
      best.counts =
          std::to_string(pictures) + " pictures, " + std::to_string(incomplete) + " incomplete";
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--scan") {
    return scanChild(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
  }
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const fs::path folder =
      argc > 2 ? fs::path(argv[2])
               : fs::temp_directory_path() / ("mabrel-any-jpeg-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  struct Source {
    const char* name;
    bool cut;
  };
  std::printf("%-34s %8s %8s %7s %9s %9s  %s\n", "source", "cat s", "scan s", "ratio", "read/L",
              "peak MiB", "found");
  for (const Source source :
       {Source{"whole pictures", false}, Source{"cut pictures, thumbnails", true}}) {
    const fs::path path = folder / (source.cut ? "cut.bin" : "whole.bin");
    if (argc <= 2 || !fs::exists(path)) generate(path, mib << 20, source.cut);
    const double cat = timeCat(path);
    const ScanRun scan = timeScan(argv[0], path);
    std::printf(
        "%-34s %8.3f %8.3f %7.2f %9.4f %9.1f  %s\n",
        (std::string(source.name) + " (" + std::to_string(fs::file_size(path) >> 20) + " MiB)")
            .c_str(),
        cat, scan.seconds, scan.seconds / cat, scan.readRatio,
        static_cast<double>(scan.maxRssKiB) / 1024.0, scan.counts.c_str());
    std::fflush(stdout);
    if (argc <= 2) fs::remove(path);
  }
  if (argc <= 2) fs::remove_all(folder);
  return 0;
}
