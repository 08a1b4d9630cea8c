// The scanner's memory stays at about one chunk whatever the carry.
//
// This binary replaces the global operator new and delete to keep the number
// of heap bytes in use and its high-water mark, which is why it is a program of
// its own. The sources are the ones that make a literal chunk-and-carry scan
// hold a buffer as large as the carried picture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "extract/jpeg_scanner.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"

namespace {

// Each block carries its size in a header of one max_align_t.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> highWater{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = inUse.fetch_add(size) + size;
  std::size_t seen = highWater.load();
  while (now > seen && !highWater.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  inUse.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace mabrel {
namespace {

class CountingHost : public ScanHost {
 public:
  void imageFound(std::int64_t, std::int64_t, std::int64_t) override { ++pictures; }
  void progress(std::int64_t) override {}
  void pumpEvents() override {}
  std::int64_t pictures = 0;
};

// Heap bytes the scan needed beyond what was in use when it began.
std::size_t scanHeap(const std::string& path, std::int64_t length, CountingHost& host) {
  JpegScanner scanner(buildPatterns());
  const std::size_t before = inUse.load();
  highWater.store(before);
  scanner.scan(path, length, host);
  return highWater.load() - before;
}

constexpr std::size_t kBound = 1 << 20;  // a few chunks' worth, far below the carries here

TEST(JpegScannerMemory, ProgressivePictureCarriedToTheEnd) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  std::string source = fixtures::makePicture({2000, fixtures::Frame::Progressive, true, 1});
  source += fixtures::randomBytes(8000000, 2, /*clean=*/true);
  fixtures::writeFile(path, source);
  CountingHost host;
  EXPECT_LT(scanHeap(path.string(), static_cast<std::int64_t>(source.size()), host), kBound);
  EXPECT_EQ(host.pictures, 0);
}

TEST(JpegScannerMemory, PicturesOfSeveralChunks) {
  fixtures::TempDir dir;
  const auto path = dir / "source.bin";
  std::string source;
  for (std::uint32_t i = 0; i < 3; ++i) {
    source += fixtures::makePicture({2500000, fixtures::Frame::Baseline, true, i});
  }
  fixtures::writeFile(path, source);
  CountingHost host;
  EXPECT_LT(scanHeap(path.string(), static_cast<std::int64_t>(source.size()), host), kBound);
  EXPECT_EQ(host.pictures, 3);
}

}  // namespace
}  // namespace mabrel
