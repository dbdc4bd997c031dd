// A growable array of plain values in an anonymous mapping of its own. It grows by remapping
// (the pages move, the values are not copied, the old block is never held beside the new one)
// and only the pages its values reach are resident, however far its room was doubled ahead. It
// takes nothing from the heap, so letting it go leaves no hole there: for tables of a phase that
// run to tens of megabytes and are gone at its end.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace korvane::embed {

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  MappedArray() = default;
  ~MappedArray() { release(); }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, 0)) {}
  MappedArray& operator=(MappedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& v) {
    if (size_ == capacity()) reserve(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* v, size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), v, n * sizeof(T));
    size_ += n;
  }
  // n values whose bytes are all zero, in place of what the array held.
  void assign_zeroed(size_t n) {
    release();
    reserve(n);  // fresh anonymous pages read as zero
    size_ = n;
  }
  // Keeps the first n values (n <= size()) and gives back the pages beyond them.
  void shrink_to(size_t n) {
    size_ = n;
    const size_t keep = round_up(n * sizeof(T));
    if (keep == 0) {
      release();
    } else if (keep < mapped_) {
      void* p = ::mremap(data_, mapped_, keep, 0);
      if (p == MAP_FAILED) return;  // the pages stay; nothing else changes
      mapped_ = keep;
    }
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
  }

 private:
  static constexpr size_t kPage = 4096;
  static size_t round_up(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }
  size_t capacity() const { return mapped_ / sizeof(T); }

  // Room for at least n values: the mapping at least doubles, so that appends stay linear.
  void reserve(size_t n) {
    if (n <= capacity()) return;
    size_t bytes = round_up(n * sizeof(T));
    if (bytes < 2 * mapped_) bytes = 2 * mapped_;
    void* p = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    mapped_ = bytes;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes of the mapping
};

}  // namespace korvane::embed
