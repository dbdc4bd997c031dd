// Memory on 2 MiB pages. On a virtual machine each distinct 4 KiB page a thread touches after it
// has been idle costs microseconds even when the page is resident; a 2 MiB page costs that once.
// Everything here is best effort: where the system gives no huge pages the memory is ordinary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace korvane {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// Whether the helpers below ask for huge pages: off until a long-running process (a server)
// turns it on at its start. A huge page costs its whole 2 MiB zeroed at its first touch (under
// the common transparent huge page setting `madvise`, that is when the memory is first written);
// a server pays that once and saves on every call after an idle spell, but a process that runs
// one command and ends pays it for every page it barely uses. Off, the buffers here are ordinary
// memory whose 4 KiB pages are set up as they are written. Taken into account by what is
// allocated afterwards; memory already given keeps what it had.
void set_huge_pages_wanted(bool wanted);
bool huge_pages_wanted();

// A 2 MiB-aligned anonymous read-write mapping of `len` bytes (a multiple of kHugePageBytes) that
// asks for huge pages, or nullptr: more is reserved and the unaligned ends are given back.
uint8_t* map_huge_aligned(size_t len);

// A writable block of memory (its bytes are not set). While huge pages are wanted, a block whose
// size rounds up to whole 2 MiB pages for at most an eighth more starts on a 2 MiB boundary,
// takes the whole pages and asks for huge pages; any other block (or one the kernel refuses) is
// ordinary heap memory. Owns the block; movable.
class HugePageBuffer {
 public:
  HugePageBuffer() = default;
  explicit HugePageBuffer(size_t bytes);
  ~HugePageBuffer();
  HugePageBuffer(const HugePageBuffer&) = delete;
  HugePageBuffer& operator=(const HugePageBuffer&) = delete;
  HugePageBuffer(HugePageBuffer&& o) noexcept;
  HugePageBuffer& operator=(HugePageBuffer&& o) noexcept;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the block is a 2 MiB-aligned mapping that asked for huge pages.
  bool on_huge_pages() const { return mapped_ != 0; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // the mapping's length; 0 for heap memory
};

// A small block of memory carved out of 2 MiB pages that many blocks share (the block's bytes are
// not set; it starts on a 64-byte boundary). Tables of a few kilobytes to a few hundred that a
// call reads here and there (a segment's key ranks or hash prefixes, a table of row places) each
// on 4 KiB pages cost a page each after a pause; side by side on one 2 MiB page they cost one.
// A block of 1 MiB or more gets a HugePageBuffer of its own. A shared 2 MiB page is given back
// when the last block carved out of it is released; blocks are never carved out of a page twice,
// so a page holds at most 2 MiB of blocks over its life. While huge pages are not wanted, each
// block is heap memory of its own. Safe to take from several threads. Movable;
// default-constructed empty.
class HugePageSlice {
 public:
  HugePageSlice() = default;
  explicit HugePageSlice(size_t bytes);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the block lies on a 2 MiB-aligned mapping that asked for huge pages.
  bool on_huge_pages() const;

 private:
  std::shared_ptr<const HugePageBuffer> page_;  // the mapping the block lies in
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Scratch memory of the calling thread for the buffers of one call, on one 2 MiB page of the
// thread's own (taken on its first use and kept while the thread lives; a HugePageBuffer, so
// ordinary memory while huge pages are not wanted). A call that takes fresh
// heap blocks for its buffers touches a dozen or more 4 KiB pages of them after an idle spell;
// taken here, the same buffers lie on one page that every call of the thread reuses. A frame
// gives back, when it ends, everything taken through it; frames of one thread nest.
class ScratchFrame {
 public:
  ScratchFrame();
  ~ScratchFrame();
  ScratchFrame(const ScratchFrame&) = delete;
  ScratchFrame& operator=(const ScratchFrame&) = delete;

  // Room for n objects of T (their bytes not set), valid until the frame ends;
  // an empty span when the page has no room left for them (the caller then uses the heap).
  template <typename T>
  std::span<T> take(size_t n) {
    static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(alignof(T) <= 16);
    if (n > SIZE_MAX / sizeof(T)) return {};
    uint8_t* p = take_bytes(n * sizeof(T));
    return p != nullptr ? std::span<T>(reinterpret_cast<T*>(p), n) : std::span<T>();
  }

  // Room for n objects of T here, or in `heap` (resized to n) when the page has no room for them.
  template <typename T>
  std::span<T> take_or_heap(size_t n, std::vector<T>& heap) {
    std::span<T> s = take<T>(n);
    if (s.size() == n) return s;
    heap.resize(n);
    return heap;
  }

 private:
  uint8_t* take_bytes(size_t bytes);
  size_t mark_;
};

// Moves the 2 MiB-aligned interior of the code segment holding this function onto anonymous
// huge pages with the same bytes, read and execute only, at the same addresses: a server's call
// after an idle spell then touches a few 2 MiB pages of code instead of a few hundred 4 KiB
// ones. The copy is written while it is not executable and made executable before it replaces
// the file's pages (never writable and executable at once). Meant for a long-running process,
// once at its start; does nothing on any failure. Returns the bytes moved.
size_t move_text_to_huge_pages();

// Moves the first 2 MiB page of the executable (its headers and the start of its code, which
// move_text_to_huge_pages leaves on 4 KiB pages as the code does not start on a 2 MiB boundary)
// onto an anonymous huge page with the same bytes, read and execute only, at the same addresses.
// Only when that whole page holds nothing but the executable's own read-only or read-and-execute
// mappings, contiguous. Meant for a long-running process, once at its start, after
// move_text_to_huge_pages; does nothing on any failure. Returns the bytes moved.
size_t move_text_head_to_huge_pages();

// Puts the used part of the calling thread's malloc arena on huge pages, when the thread has an
// arena of its own (the C library gives threads other than the first arenas that start on
// 64 MiB boundaries; the first thread's heap cannot be moved). What a thread builds on the heap
// and hands to others (an engine's tables, say) is then read from a few 2 MiB pages rather than
// hundreds of 4 KiB ones after an idle spell. The bytes stay where they are; the arena's
// reserved room up to the next 2 MiB boundary is made writable, as the allocator makes it when it
// grows. Best effort: nothing under a sanitizer's allocator or when the mappings are not as
// expected. Returns the bytes put on huge pages.
size_t collapse_thread_arena();

}  // namespace korvane
