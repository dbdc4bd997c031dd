// Memory on 2 MiB pages. On a virtual machine each distinct 4 KiB page a thread touches after it
// has been idle costs microseconds even when the page is resident; a 2 MiB page costs that once.
// Everything here is best effort: where the system gives no huge pages the memory is ordinary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// A writable block of memory (its bytes are not set). A block whose size rounds up to whole 2 MiB
// pages for at most an eighth more starts on a 2 MiB boundary, takes the whole pages and asks for
// huge pages; any other block (or one the kernel refuses) is ordinary heap memory. Owns the
// block; movable.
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
// so a page holds at most 2 MiB of blocks over its life. Safe to take from several threads.
// Movable; default-constructed empty.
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

// Moves the 2 MiB-aligned interior of the code segment holding this function onto anonymous
// huge pages with the same bytes, read and execute only, at the same addresses: a server's call
// after an idle spell then touches a few 2 MiB pages of code instead of a few hundred 4 KiB
// ones. The copy is written while it is not executable and made executable before it replaces
// the file's pages (never writable and executable at once). Meant for a long-running process,
// once at its start; does nothing on any failure. Returns the bytes moved.
size_t move_text_to_huge_pages();

}  // namespace korvane
