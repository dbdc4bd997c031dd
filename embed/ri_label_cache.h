// The labels of recently met terms, for one thread: a table of fixed size in one mapping of its
// own, made once and reused, so that however many terms pass through it the thread holds the
// same pages and leaves no holes in its heap. It is emptied whole when it holds kLabelCacheCap
// terms or their bytes fill its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/huge_pages.h"
#include "embed/ri_labels.h"

namespace korvane::embed {

class LabelCache {
 public:
  static constexpr size_t kEntries = kLabelCacheCap;
  static constexpr size_t kSlots = 2 * kEntries;  // at most half full
  static constexpr size_t kTermBytes = size_t(512) << 10;

  // Maps nothing yet: the first `put` does.
  LabelCache() = default;
  ~LabelCache();
  LabelCache(const LabelCache&) = delete;
  LabelCache& operator=(const LabelCache&) = delete;

  std::optional<Label> get(std::string_view term, uint64_t hash) const;
  // Adds a term known to be absent; a term that cannot be mapped or held is left out.
  void put(std::string_view term, uint64_t hash, const Label& label);
  size_t size() const { return n_; }
  // Whether the table lies on a 2 MiB page.
  bool on_huge_pages() const { return huge_.on_huge_pages(); }

  // From now on every thread's table lies on one 2 MiB page where the system gives one (a table
  // already mapped on 4 KiB pages starts again there at its next `put`). For a long-running
  // process: a question embedded after an idle spell then touches one page of the table instead
  // of a dozen. A table of a thread that meets few terms takes the whole page.
  static void use_huge_pages_from_now();

 private:
  struct Entry {
    uint64_t hash;
    uint32_t at;  // the term's bytes in bytes_
    uint32_t len;
    uint16_t pairs[8];  // each pair's dim shifted left once, the low bit set when negative
  };

  static constexpr size_t kRegionBytes =
      kEntries * sizeof(Entry) + kSlots * sizeof(uint32_t) + kTermBytes;

  // The hash's bits mixed, the top 16 taken (kSlots is 2^16).
  static size_t slot_of(uint64_t hash) { return size_t((hash * 0x9E3779B97F4A7C15ull) >> 48); }
  void clear();

  void unmap();

  HugePageBuffer huge_;      // the region when on a 2 MiB page
  bool huge_tried_ = false;  // mapped since use_huge_pages_from_now
  char* region_ = nullptr;
  Entry* entries_ = nullptr;
  uint32_t* slots_ = nullptr;  // an entry's index plus one; 0: free
  char* bytes_ = nullptr;
  size_t n_ = 0, used_ = 0;
};

}  // namespace korvane::embed
