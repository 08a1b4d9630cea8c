#include "platform/mapped_bytes.h"

#include <atomic>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#endif

namespace mabrel {
namespace {

#ifndef _WIN32
// The mappings being read, watched for a cut: [begin, end) each, 0 when the
// slot is free. A fault is the thread's own, on a mapping that thread made
// and still reads, so its slot is settled before the fault and stays so.
constexpr int kSlots = 64;
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
Slot gSlots[kSlots];
std::atomic<std::uintptr_t> gPageSize{0};
struct sigaction gPrevious;

// A page of a watched mapping that is gone (the file was cut short) is put
// back as zeros, with every page after it in the mapping, and the access
// retried; any other fault goes where it went before. The zeros come from
// the system call itself, as this runs within the fault: no lock, no
// allocation, nothing a sanitizer's wrapper would look at.
void onBusFault(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : gSlots) {
    const std::uintptr_t begin = slot.begin.load();
    const std::uintptr_t end = slot.end.load();
    if (begin <= 1 || at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~(gPageSize.load() - 1);
    const long zeros = ::syscall(SYS_mmap, page, end - page, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != -1) {
      slot.cut.store(true);
      return;
    }
    break;
  }
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(signal, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
  } else {
    // The access is retried and faults again, now with the system's own
    // answer (a fault cannot be ignored).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
}

void watchForCuts() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPageSize.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    struct sigaction action {};
    action.sa_sigaction = onBusFault;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPrevious);
  });
}

int takeSlot() {
  for (int i = 0; i < kSlots; ++i) {
    std::uintptr_t free = 0;
    // 1 holds the slot while its range is set, and matches no fault.
    if (gSlots[i].begin.compare_exchange_strong(free, 1)) return i;
  }
  return -1;
}
#endif

}  // namespace

MappedBytes::~MappedBytes() { release(); }

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

MappedBytes mapAt(const File& file, std::int64_t offset, std::int64_t count) {
  return fileSystem().mapAt(file, offset, count);
}

MappedBytes MappedBytes::map(const File& file, std::int64_t offset, std::int64_t count) {
  MappedBytes mapped;
#ifndef _WIN32
  if (!file.isOpen() || offset < 0 || count <= 0) return mapped;
  watchForCuts();
  const int slot = takeSlot();
  if (slot < 0) return mapped;
  const auto page = static_cast<std::int64_t>(gPageSize.load());
  const std::int64_t from = offset / page * page;
  const std::int64_t length = offset + count - from;
  // Populated at once: a page fault for every 64 KiB read would cost more
  // than mapping saves.
  void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ,
                      MAP_SHARED | MAP_POPULATE, file.descriptor(), static_cast<off_t>(from));
  if (base == MAP_FAILED) {
    gSlots[slot].begin.store(0);
    return mapped;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  gSlots[slot].cut.store(false);
  gSlots[slot].end.store(begin + static_cast<std::uintptr_t>(length));
  gSlots[slot].begin.store(begin);
  mapped.base_ = base;
  mapped.length_ = length;
  mapped.data_ = static_cast<const char*>(base) + (offset - from);
  mapped.size_ = count;
  mapped.slot_ = slot;
#else
  (void)file;
  (void)offset;
  (void)count;
#endif
  return mapped;
}

bool MappedBytes::cut() const {
#ifndef _WIN32
  return slot_ >= 0 && gSlots[slot_].cut.load();
#else
  return false;
#endif
}

void MappedBytes::release() {
#ifndef _WIN32
  if (base_ == nullptr) return;
  // Unwatched before unmapped: once the range is free, a mapping of another
  // thread may take its addresses, and its faults must not be matched here.
  gSlots[slot_].end.store(0);
  gSlots[slot_].begin.store(0);
  ::munmap(base_, static_cast<std::size_t>(length_));
  base_ = nullptr;
  data_ = nullptr;
  slot_ = -1;
#endif
}

}  // namespace mabrel
