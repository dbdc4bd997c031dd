// Index labels and position permutations of the random-indexing model. A term's label is eight
// signed dimensions drawn from BLAKE3's extendable output of "ri-label" and the term; two fixed
// permutations of the 2048 dimensions, seeded from BLAKE3("ri-perm-v2"), mark whether a
// neighbour stood left or right of a term. Saved models are sums of permuted labels, so both
// must be the same in every process and on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::embed {

inline constexpr uint32_t kRiDim = 2048;

struct LabelPair {
  uint32_t dim = 0;   // below kRiDim
  float sign = 1.0f;  // exactly +1.0 or -1.0
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// Eight pairs with distinct dims, sorted by dim.
struct Label {
  std::array<LabelPair, 8> pairs{};
  friend bool operator==(const Label&, const Label&) = default;
};

// The label computed afresh; `draws`, when given, receives the number of 4-byte words of output
// read (8 plus the repeated dims skipped).
Label compute_label(std::string_view term, int* draws = nullptr);

// The label through the calling thread's cache (emptied when it holds kLabelCacheCap terms or
// their bytes fill its buffer).
Label label_cached(std::string_view term);
inline constexpr size_t kLabelCacheCap = size_t(1) << 15;
// The number of terms in the calling thread's cache.
size_t label_cache_size();

struct Permutations {
  std::array<uint32_t, kRiDim> left;   // a neighbour standing before the term
  std::array<uint32_t, kRiDim> right;  // a neighbour standing after it
};

// Built once per process on first use.
const Permutations& permutations();

}  // namespace korvane::embed
