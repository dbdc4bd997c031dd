/*
 * Derives random-indexing labels from BLAKE3 extendable output of a domain text followed by the
 * term, and serves them through a per-thread cache. It also builds the two position permutations
 * once, shuffling with seeds taken from a BLAKE3 digest of a second domain text.
 */
#include "embed/ri_labels.h"

#include <blake3.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "embed/ri_label_cache.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

constexpr std::string_view kLabelDomain = "ri-label";
constexpr std::string_view kPermDomain = "ri-perm-v2";
constexpr uint64_t kSubstituteSeed = 0x9e3779b97f4a7c15ULL;

// Each thread keeps its own cache: the lookups of observation's threads take no lock, and memory
// stays bounded by the thread count.
LabelCache& cache() {
  thread_local LabelCache c;
  return c;
}

std::array<uint32_t, kRiDim> shuffle(uint64_t seed) {
  std::array<uint32_t, kRiDim> p;
  for (uint32_t i = 0; i < kRiDim; ++i) p[i] = i;
  // A xorshift state of zero stays zero forever, so a zero seed is replaced.
  uint64_t x = seed == 0 ? kSubstituteSeed : seed;
  // This is a Fisher–Yates shuffle from the top: position i swaps with a draw in [0, i], with i
  // going down to 1.
  for (uint32_t i = kRiDim - 1; i >= 1; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint64_t j = x % (uint64_t(i) + 1);
    std::swap(p[i], p[j]);
  }
  return p;
}

}  // namespace

Label compute_label(std::string_view term, int* draws) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kLabelDomain.data(), kLabelDomain.size());
  blake3_hasher_update(&h, term.data(), term.size());
  uint8_t block[64];
  uint64_t offset = 0;  // position in the output stream of block[0]
  size_t at = sizeof block;
  std::array<bool, kRiDim> used{};
  Label label;
  int n = 0;
  for (int k = 0; k < 8;) {
    if (at == sizeof block) {
      // Output is fetched 64 bytes (16 words) at a time from `offset`; a label needing more than
      // 16 draws reads the next block.
      blake3_hasher_finalize_seek(&h, offset, block, sizeof block);
      offset += sizeof block;
      at = 0;
    }
    uint32_t v = load_u32_le(block + at);
    at += 4;
    ++n;
    // Bit 0 is the sign, and bits 1 to 11 give the dim, 0..2047, the range of kRiDim. A dim
    // already taken is skipped but still counted in n.
    uint32_t dim = (v >> 1) & 0x7ff;
    if (used[dim]) continue;
    used[dim] = true;
    label.pairs[size_t(k++)] = LabelPair{dim, (v & 1) ? -1.0f : 1.0f};
  }
  std::sort(label.pairs.begin(), label.pairs.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.dim < b.dim; });
  if (draws) *draws = n;
  return label;
}

Label label_cached(std::string_view term) {
  LabelCache& c = cache();
  // The std::hash value only places the term in the table; the label itself always comes from
  // compute_label, so it is the same in every process.
  const uint64_t hash = std::hash<std::string_view>{}(term);
  if (std::optional<Label> got = c.get(term, hash)) return *got;
  Label label = compute_label(term);
  c.put(term, hash, label);
  return label;
}

size_t label_cache_size() { return cache().size(); }

const Permutations& permutations() {
  static const Permutations perms = [] {
    uint8_t h[32];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, kPermDomain.data(), kPermDomain.size());
    blake3_hasher_finalize(&hasher, h, sizeof h);
    Permutations p;
    // left is seeded from digest bytes 0 to 7 and right from bytes 8 to 15, both read
    // little-endian.
    p.left = shuffle(load_u64_le(h));
    p.right = shuffle(load_u64_le(h + 8));
    return p;
  }();
  return perms;
}

}  // namespace korvane::embed
