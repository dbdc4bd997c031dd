/*
 * Keeps a per-thread hash table of term labels in one fixed region laid out as entries, then
 * slots, then term bytes. `put` maps the region on first use, on a 2 MiB page when asked and
 * available, else by anonymous mmap. `get` probes linearly from the hash's slot. Entries and bytes
 * are only appended; when either runs out, the slots are zeroed and filling starts over.
 */
#include "embed/ri_label_cache.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

namespace korvane::embed {
// slot_of shifts right by 48, leaving 16 bits, so the slot count must be exactly 2^16.
static_assert(LabelCache::kSlots == size_t(1) << 16, "slot_of takes the hash's top 16 bits");
// An entry packs dim << 1 with the sign in bit 0 into a uint16_t; a dim below 2^15 keeps that
// within 16 bits.
static_assert(kRiDim <= 1u << 15, "a dim and its sign fit 16 bits");

namespace {

std::atomic<bool> g_huge_pages{false};

}  // namespace

void LabelCache::use_huge_pages_from_now() { g_huge_pages.store(true, std::memory_order_relaxed); }

LabelCache::~LabelCache() { unmap(); }

void LabelCache::unmap() {
  if (region_ != nullptr && !huge_.on_huge_pages()) ::munmap(region_, kRegionBytes);
  huge_ = HugePageBuffer();
  region_ = nullptr;
  n_ = used_ = 0;
}

std::optional<Label> LabelCache::get(std::string_view term, uint64_t hash) const {
  if (region_ == nullptr) return std::nullopt;
  // This loop ends: at most kEntries of the 2 * kEntries slots are ever filled, so a probe always
  // reaches a free slot.
  for (size_t s = slot_of(hash);; s = (s + 1) & (kSlots - 1)) {
    const uint32_t i = slots_[s];
    if (i == 0) return std::nullopt;
    const Entry& e = entries_[i - 1];
    if (e.hash != hash || e.len != term.size() ||
        std::memcmp(bytes_ + e.at, term.data(), term.size()) != 0) {
      continue;
    }
    Label label;
    for (size_t k = 0; k < 8; ++k) {
      // A stored 167 decodes to dim 83 (167 >> 1) with sign -1 (low bit set).
      label.pairs[k] = LabelPair{uint32_t(e.pairs[k] >> 1), (e.pairs[k] & 1) ? -1.0f : 1.0f};
    }
    return label;
  }
}

void LabelCache::put(std::string_view term, uint64_t hash, const Label& label) {
  static_assert(kRegionBytes <= kHugePageBytes, "the table fits one 2 MiB page");
  if (term.size() > kTermBytes) return;
  const bool huge = g_huge_pages.load(std::memory_order_relaxed);
  // This happens once per cache after the switch: a table already on 4 KiB pages is dropped with
  // its labels, so the mapping below can try a huge page.
  if (huge && !huge_tried_ && region_ != nullptr) unmap();  // its labels come back
  if (region_ == nullptr) {
    if (huge) {
      huge_tried_ = true;
      // A fresh mapping, so its bytes are zero as the table needs them.
      HugePageBuffer page(kHugePageBytes);
      if (page.on_huge_pages()) {
        huge_ = std::move(page);
        region_ = reinterpret_cast<char*>(huge_.data());
      }
    }
    if (region_ == nullptr) {
      // Untouched pages of the mapping cost nothing: a thread that meets few terms holds few.
      void* p =
          ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return;
      region_ = static_cast<char*>(p);
    }
    entries_ = reinterpret_cast<Entry*>(region_);
    slots_ = reinterpret_cast<uint32_t*>(region_ + kEntries * sizeof(Entry));
    bytes_ = region_ + kEntries * sizeof(Entry) + kSlots * sizeof(uint32_t);
  }
  // A full cache starts again: the terms met often come back at once.
  if (n_ == kEntries || used_ + term.size() > kTermBytes) clear();
  Entry& e = entries_[n_];
  e.hash = hash;
  e.at = uint32_t(used_);
  e.len = uint32_t(term.size());
  for (size_t k = 0; k < 8; ++k) {
    const LabelPair& p = label.pairs[k];
    e.pairs[k] = uint16_t((p.dim << 1) | (p.sign < 0.0f ? 1u : 0u));
  }
  // An empty view may carry a null pointer, which memcpy must not receive.
  if (!term.empty()) std::memcpy(bytes_ + used_, term.data(), term.size());
  used_ += term.size();
  size_t s = slot_of(hash);
  while (slots_[s] != 0) s = (s + 1) & (kSlots - 1);
  slots_[s] = uint32_t(++n_);
}

void LabelCache::clear() {
  std::memset(slots_, 0, kSlots * sizeof(uint32_t));
  n_ = 0;
  used_ = 0;
}

}  // namespace korvane::embed
