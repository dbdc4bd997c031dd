#include "core/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#if defined(__linux__) && !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25  // Linux 6.1 and later; older kernels refuse it
#endif

// The first byte of the executable's image, which the linker defines.
extern "C" const char __executable_start[];

namespace korvane {

namespace {

std::atomic<bool> g_huge_pages_wanted{false};

// The start and end of the mapping of /proc/self/maps that holds `addr` when it is a private
// read-and-execute mapping of a file; {0, 0} otherwise.
std::pair<uintptr_t, uintptr_t> code_mapping_of(uintptr_t addr) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {0, 0};
  std::pair<uintptr_t, uintptr_t> found{0, 0};
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3) continue;
    if (addr < lo || addr >= hi) continue;
    if (std::strcmp(perms, "r-xp") == 0 && line[path_at] == '/') found = {lo, hi};
    break;
  }
  std::fclose(maps);
  return found;
}

// Whether [lo, hi) is covered, without a gap, by private mappings of one file that are readable
// and not writable, at least one of them executable: the executable's headers and code.
bool image_covers(uintptr_t lo, uintptr_t hi) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  uintptr_t covered = lo;  // [lo, covered) is known to be covered
  bool ok = true, code = false;
  std::string file;
  char line[4096];
  while (ok && covered < hi && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long a = 0, b = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path_at) < 3) continue;
    if (b <= covered) continue;
    std::string path(line + path_at);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    ok = a <= covered && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && !path.empty() &&
         path[0] == '/' && (file.empty() || path == file);
    if (!ok) break;
    file = path;
    code = code || perms[2] == 'x';
    covered = b;
  }
  std::fclose(maps);
  return ok && code && covered >= hi;
}

// The alignment of the C library's arenas of threads (twice the largest mmap threshold).
constexpr uintptr_t kArenaAlign = uintptr_t(64) << 20;

// Of the anonymous private mappings starting at `base`: the end of the writable one that starts
// there and of the inaccessible one right after it (the arena's reserved room; the same end when
// there is none); {0, 0} when `base` starts no such writable mapping.
[[maybe_unused]] std::pair<uintptr_t, uintptr_t> arena_mappings(uintptr_t base) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {0, 0};
  std::pair<uintptr_t, uintptr_t> found{0, 0};
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long lo = 0, hi = 0, inode = 1;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &lo, &hi, perms, &inode, &path_at) < 4) {
      continue;
    }
    const bool anonymous = inode == 0 && (line[path_at] == '\0' || line[path_at] == '\n');
    if (found.first == 0) {
      if (lo < base) continue;
      if (lo == base && anonymous && std::strcmp(perms, "rw-p") == 0) found = {hi, hi};
      if (found.first == 0) break;
      continue;
    }
    if (lo == found.second && anonymous && std::strcmp(perms, "---p") == 0) found.second = hi;
    break;
  }
  std::fclose(maps);
  return found;
}

// Blocks smaller than this share 2 MiB pages; larger ones get a buffer of their own.
constexpr size_t kSharedBlockMax = kHugePageBytes / 2;
constexpr size_t kBlockAlign = 64;

// The 2 MiB page blocks are carved out of now, and how much of it is taken.
struct SharedPage {
  std::mutex mu;
  std::shared_ptr<const HugePageBuffer> page;
  size_t used = 0;
};

SharedPage& shared_page() {
  static SharedPage* p = new SharedPage;  // never destroyed: blocks may outlive static objects
  return *p;
}

// The calling thread's scratch page and how much of it the open frames have taken.
struct ThreadScratch {
  HugePageBuffer page;
  size_t used = 0;
};
thread_local ThreadScratch t_scratch;

}  // namespace

void set_huge_pages_wanted(bool wanted) {
  g_huge_pages_wanted.store(wanted, std::memory_order_relaxed);
}

bool huge_pages_wanted() { return g_huge_pages_wanted.load(std::memory_order_relaxed); }

ScratchFrame::ScratchFrame() : mark_(t_scratch.used) {}

ScratchFrame::~ScratchFrame() { t_scratch.used = mark_; }

uint8_t* ScratchFrame::take_bytes(size_t bytes) {
  ThreadScratch& s = t_scratch;
  const size_t need = (bytes + kBlockAlign - 1) & ~(kBlockAlign - 1);
  if (need < bytes || need > kHugePageBytes - s.used) return nullptr;
  if (s.page.data() == nullptr) s.page = HugePageBuffer(kHugePageBytes);
  uint8_t* p = s.page.data() + s.used;
  s.used += need;
  return p;
}

HugePageSlice::HugePageSlice(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (!huge_pages_wanted()) {
    // Heap memory of its own: no shared page to keep alive, nothing touched before it is used.
    auto own = std::make_shared<HugePageBuffer>(bytes);
    data_ = own->data();
    page_ = std::move(own);
    return;
  }
  if (bytes >= kSharedBlockMax) {
    // Under 2 MiB: a whole page of its own, wasting less than the block takes.
    auto own = std::make_shared<HugePageBuffer>(std::max(bytes, kHugePageBytes));
    data_ = own->data();
    page_ = std::move(own);
    return;
  }
  const size_t need = (bytes + kBlockAlign - 1) & ~(kBlockAlign - 1);
  SharedPage& shared = shared_page();
  std::lock_guard<std::mutex> lock(shared.mu);
  if (!shared.page || shared.used + need > shared.page->size()) {
    // The page left behind stays alive as long as blocks of it do.
    shared.page = std::make_shared<HugePageBuffer>(kHugePageBytes);
    shared.used = 0;
  }
  data_ = shared.page->data() + shared.used;
  shared.used += need;
  page_ = shared.page;
}

bool HugePageSlice::on_huge_pages() const { return page_ && page_->on_huge_pages(); }

namespace {

// Replaces [lo, lo + len) (2 MiB aligned, the executable's read-only and executable pages) by an
// anonymous huge-page copy with the same bytes, read and execute only, at the same addresses.
size_t remap_code_onto_huge_pages(uintptr_t lo, size_t len) {
#if defined(MADV_HUGEPAGE) && defined(MREMAP_FIXED)
  uint8_t* copy = map_huge_aligned(len);
  if (copy == nullptr) return 0;
#ifdef MADV_POPULATE_READ
  // The code's pages set up in one call rather than faulted in one by one by the copy.
  ::madvise(reinterpret_cast<void*>(lo), len, MADV_POPULATE_READ);
#endif
  std::memcpy(copy, reinterpret_cast<const void*>(lo), len);
  if (::mprotect(copy, len, PROT_READ | PROT_EXEC) != 0 ||
      ::mremap(copy, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(lo)) ==
          MAP_FAILED) {
    ::munmap(copy, len);
    return 0;
  }
  return len;
#else
  (void)lo;
  (void)len;
  return 0;
#endif
}

}  // namespace

size_t move_text_to_huge_pages() {
  const auto [start, end] = code_mapping_of(uintptr_t(&move_text_to_huge_pages));
  const uintptr_t lo = (start + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
  const uintptr_t hi = end & ~uintptr_t(kHugePageBytes - 1);
  if (start == 0 || hi <= lo) return 0;
  return remap_code_onto_huge_pages(lo, hi - lo);
}

size_t move_text_head_to_huge_pages() {
  // The image's first byte (set by the linker): its headers, then its code.
  const uintptr_t lo = uintptr_t(__executable_start) & ~uintptr_t(kHugePageBytes - 1);
  if (!image_covers(lo, lo + kHugePageBytes)) return 0;
  return remap_code_onto_huge_pages(lo, kHugePageBytes);
}

size_t collapse_thread_arena() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;  // the sanitizers' allocators lay their memory out otherwise
#elif defined(MADV_HUGEPAGE) && defined(MADV_COLLAPSE)
  void* probe = std::malloc(64);
  if (probe == nullptr) return 0;
  const uintptr_t at = uintptr_t(probe);
  std::free(probe);
  const uintptr_t base = at & ~(kArenaAlign - 1);
  const auto [used_end, room_end] = arena_mappings(base);
  if (used_end == 0 || at >= used_end) return 0;
  const uintptr_t end = (used_end + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
  if (end > room_end) return 0;
  if (end > used_end &&
      ::mprotect(reinterpret_cast<void*>(used_end), end - used_end, PROT_READ | PROT_WRITE) != 0) {
    return 0;
  }
  const size_t len = end - base;
  if (::madvise(reinterpret_cast<void*>(base), len, MADV_HUGEPAGE) != 0) return 0;
  if (::madvise(reinterpret_cast<void*>(base), len, MADV_COLLAPSE) != 0) return 0;
  return len;
#else
  return 0;
#endif
}

HugePageBuffer::HugePageBuffer(size_t bytes) : size_(bytes) {
  const size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (bytes >= kHugePageBytes && whole - bytes <= bytes / 8 && huge_pages_wanted()) {
    if (uint8_t* p = map_huge_aligned(whole)) {
      data_ = p;
      mapped_ = whole;
      return;
    }
  }
  // On a 64-byte boundary, as a block carved out of a shared page starts.
  data_ = static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t(kBlockAlign)));
}

HugePageBuffer::~HugePageBuffer() { release(); }

HugePageBuffer::HugePageBuffer(HugePageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

HugePageBuffer& HugePageBuffer::operator=(HugePageBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

void HugePageBuffer::release() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else if (data_ != nullptr) {
    ::operator delete[](data_, std::align_val_t(kBlockAlign));
  }
  data_ = nullptr;
  size_ = mapped_ = 0;
}

uint8_t* map_huge_aligned(size_t len) {
  const size_t reserve = len + kHugePageBytes;
  void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t lo = uintptr_t(p);
  const uintptr_t at = (lo + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
  if (at > lo) ::munmap(p, at - lo);
  if (const uintptr_t end = lo + reserve; end > at + len) {
    ::munmap(reinterpret_cast<void*>(at + len), end - (at + len));
  }
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(at);
}

}  // namespace korvane
