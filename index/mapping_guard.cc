#include "index/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvane::index {
namespace {

// One guarded range. `end` is 0 while the slot is free or being filled, so the handler never
// matches a half-written slot.
struct Range {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

Range g_ranges[MappingGuard::kMaxRanges];
// Slots at or past this index were never used: the handler stops there.
std::atomic<int> g_high{0};
// Where the next search for a free slot starts, so that opening many shards stays linear.
std::atomic<unsigned> g_next{0};
uintptr_t g_page = 4096;
struct sigaction g_previous;
std::once_flag g_installed;

void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: returning re-runs the faulting access, which now ends the process.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

extern "C" void on_sigbus(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const int high = g_high.load(std::memory_order_acquire);
  for (int i = 0; i < high; ++i) {
    Range& r = g_ranges[i];
    const uintptr_t end = r.end.load(std::memory_order_acquire);
    const uintptr_t start = r.start.load(std::memory_order_acquire);
    if (end == 0 || at < start || at >= end) continue;
    // Zero pages from the faulting page to the end of the range: every page past the file's new
    // end would fault too. The raw system call: no wrapper runs inside the handler.
    const uintptr_t from = at & ~(g_page - 1);
    const uintptr_t to = (end + g_page - 1) & ~(g_page - 1);
    const long p = ::syscall(SYS_mmap, from, to - from, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == long(from)) {
      r.faulted.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  pass_on(sig, info, context);
}

void install() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = uintptr_t(page);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

MappingGuard::MappingGuard(const void* start, size_t length) {
  if (start == nullptr || length == 0) return;
  std::call_once(g_installed, install);
  const int first = int(g_next.fetch_add(1) % unsigned(kMaxRanges));
  for (int k = 0; k < kMaxRanges; ++k) {
    const int i = (first + k) % kMaxRanges;
    bool expected = false;
    if (!g_ranges[i].used.compare_exchange_strong(expected, true)) continue;
    Range& r = g_ranges[i];
    r.faulted.store(false);
    r.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    r.end.store(reinterpret_cast<uintptr_t>(start) + length, std::memory_order_release);
    int high = g_high.load();
    while (high < i + 1 && !g_high.compare_exchange_weak(high, i + 1)) {
    }
    slot_ = i;
    return;
  }
}

MappingGuard::~MappingGuard() {
  if (slot_ < 0) return;
  Range& r = g_ranges[slot_];
  r.end.store(0, std::memory_order_release);
  r.start.store(0, std::memory_order_release);
  r.used.store(false, std::memory_order_release);
}

MappingGuard::MappingGuard(MappingGuard&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}

MappingGuard& MappingGuard::operator=(MappingGuard&& o) noexcept {
  if (this != &o) {
    this->~MappingGuard();
    slot_ = std::exchange(o.slot_, -1);
  }
  return *this;
}

bool MappingGuard::faulted() const {
  return slot_ >= 0 && g_ranges[slot_].faulted.load(std::memory_order_acquire);
}

}  // namespace korvane::index
