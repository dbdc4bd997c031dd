// A buffer of whole pages that a thread keeps for the reads it makes one after another: the
// regions an open copies (META, slices of DOCS) and the frames a search decodes. Sharing one
// buffer means the pages an open backed are the pages the next search decodes into, rather than
// two sets of fresh pages in one short process. Its room is mapped in 2 MiB steps. In a process
// that wants huge pages (huge_pages_wanted(), a server) the room asks for them: on a virtual
// machine a fresh 4 KiB page costs microseconds at its first write, and a search that decodes a
// large document backs a hundred or more of them, where one 2 MiB page costs about what a dozen
// do. Elsewhere the room is ordinary memory and only the pages a reader asks for are backed: a
// process that runs one search would otherwise pay for zeroing a whole 2 MiB page per thread.
#pragma once

#include <cstddef>

namespace korvane::index {

class PageBuffer {
 public:
  static constexpr size_t kKept = size_t(4) << 20;        // larger buffers are let go by trim()
  static constexpr size_t kSmallest = size_t(256) << 10;  // the size it is first given
  static constexpr size_t kStep = size_t(64) << 10;

  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  // The bytes last sized by resize(); the pages reserve() backed may be more.
  char* data() { return bytes_; }
  size_t size() const { return size_; }
  // Sizes the buffer as a string is sized, keeping what it holds: decoders use this size (not
  // the pages backed) as the room they write in, so that a damaged frame fails as it fails in a
  // string of that size. False (and empty) when the memory cannot be had.
  bool resize(size_t len) {
    if (!reserve(len)) return false;
    size_ = len;
    return true;
  }
  // Backs at least `len` bytes, keeping what the buffer holds, without sizing it: for readers of
  // regions, and to back the size again after trim(). Only the new pages are backed, in one
  // call: on huge pages in steps of kStep from kSmallest up (where the system gives no huge
  // pages, a META of 278 KB backs 320 KiB, not 512 KiB), otherwise the 4 KiB pages `len` covers
  // and no more. False (and empty) when the memory cannot be had.
  bool reserve(size_t len);
  // Lets the pages go when they grew beyond what is worth keeping. The size stays: the next
  // resize() or reserve(size()) backs it again.
  void trim() {
    if (cap_ > kKept) release();
  }

 private:
  void release();
  char* bytes_ = nullptr;
  size_t cap_ = 0;   // the bytes backed
  size_t room_ = 0;  // the bytes mapped: whole 2 MiB steps
  size_t size_ = 0;
  bool huge_ = false;  // the room asked for huge pages (decided when it is mapped)
};

// The calling thread's buffer. A view into it lasts until the thread's next use of it: readers
// use it for one read at a time and keep none across a call that might use it too.
PageBuffer& thread_page_buffer();

}  // namespace korvane::index
