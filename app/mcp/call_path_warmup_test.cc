#include "app/mcp/call_path_warmup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::mcp {
namespace {

long thread_minor_faults() {
  struct rusage ru;
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// Writes a byte of every page of `bytes` below the caller's frame, as a deep call would.
__attribute__((noinline)) void use_stack(size_t bytes) {
  volatile uint8_t* block = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
  for (size_t at = 0; at < bytes; at += 4096) block[at] = 1;
  asm volatile("" : : "r"(block) : "memory");
}

// The minor faults of use_stack(bytes) on a fresh thread, after fault_in_stack(warm) there.
long faults_of_deep_call(size_t warm, size_t bytes) {
  long faults = -1;
  std::thread t([&] {
    if (warm > 0) fault_in_stack(warm);
    const long before = thread_minor_faults();
    use_stack(bytes);
    faults = thread_minor_faults() - before;
  });
  t.join();
  return faults;
}

// ThreadSanitizer maps shadow memory for the stack lazily: the first writes to a warmed page
// still fault on its shadow, a handful of faults that are the tool's, not the stack's.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_CALL_PATH_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(KORVANE_CALL_PATH_TSAN)
constexpr long kToolFaults = 8;
#else
constexpr long kToolFaults = 0;
#endif

// A call that goes less deep than the warmed stack takes no fault on it; without the warming the
// same call faults on most of its pages (which shows the count sees them).
TEST(CallPathWarmup, AWarmedStackTakesNoFaultOnADeepCall) {
  constexpr size_t kDeep = 192u << 10;
  static_assert(kDeep < kWarmStackBytes);
  EXPECT_GE(faults_of_deep_call(0, kDeep), long(kDeep / 4096 / 2));
  EXPECT_LE(faults_of_deep_call(kWarmStackBytes, kDeep), kToolFaults);
}

// The executable's code mappings ([lo, hi) of each r-x mapping of /proc/self/exe's file).
std::vector<std::pair<uintptr_t, uintptr_t>> code_mappings() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, size_t(n));
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, file;
    in >> range >> perms >> offset >> dev >> inode >> file;
    if (file != path || perms.size() < 3 || perms[2] != 'x') continue;
    const size_t dash = range.find('-');
    out.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                     std::stoull(range.substr(dash + 1), nullptr, 16));
  }
  return out;
}

// Pages of [lo, hi) that are in the page tables, and all of them (bit 63 of each pagemap entry).
std::pair<size_t, size_t> present_pages(int pagemap, uintptr_t lo, uintptr_t hi) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  size_t present = 0, total = 0;
  for (uintptr_t at = lo; at < hi; at += page) {
    uint64_t entry = 0;
    if (::pread(pagemap, &entry, sizeof entry, off_t(at / page * sizeof entry)) != sizeof entry) {
      continue;
    }
    ++total;
    if (entry >> 63) ++present;
  }
  return {present, total};
}

// Every page of the executable's code is in the page tables afterwards, so that no call faults
// on code that no step before it ran.
TEST(CallPathWarmup, MapsEveryPageOfTheExecutablesCode) {
  const std::vector<std::pair<uintptr_t, uintptr_t>> code = code_mappings();
  ASSERT_FALSE(code.empty());
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0);
  EXPECT_GT(map_code_pages(), 0u);
  for (const auto& [lo, hi] : code) {
    SCOPED_TRACE(lo);
    const auto [present, total] = present_pages(pagemap, lo, hi);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(present, total);
  }
  ::close(pagemap);
}

}  // namespace
}  // namespace korvane::mcp
