// The learned state of the random-indexing embedder: a vocabulary of terms with their document
// counts and sparse context vectors, layered as a mapped snapshot of the last save (`base`)
// under an in-memory overlay of the terms changed since, split into 32 shards by `shard_of`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "embed/comp_pool.h"
#include "embed/rimodel.h"
#include "embed/slab_pool.h"
#include "types/result.h"

namespace korvane::embed {

inline constexpr size_t kShardCount = 32;
inline constexpr size_t kDefaultCap = 250000;

// FNV-1a 64 of the term, low five bits.
uint32_t shard_of(std::string_view term);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One in-memory term. Observation keeps `comps` sorted by dim, distinct, non-zero and at most
// kMaxComps long; entries converted from a legacy file keep their components as stored.
struct Entry {
  CompList comps;
  uint32_t count = 0;
};

// The overlay's nodes and the bytes of its longer terms come from slab pools, not the heap: they
// live as long as the overlay and go back whole when a save empties it.
using TermKey = std::basic_string<char, std::char_traits<char>, SlabAllocator<char>>;
using EntryMap = std::unordered_map<TermKey, Entry, StringHash, std::equal_to<>,
                                    SlabAllocator<std::pair<const TermKey, Entry>>>;
using TermSet = std::unordered_set<TermKey, StringHash, std::equal_to<>, SlabAllocator<TermKey>>;

struct Vocab {
  std::array<EntryMap, kShardCount> shards;
  // Terms of `base` that the cap pass dropped: hidden from the snapshot.
  TermSet removed;
  SnapshotPtr base;
  // Per shard: terms of the map that `base` does not show (absent there, or removed); keeps
  // len() from walking the overlay.
  std::array<size_t, kShardCount> fresh{};

  // The term through the layers: its shard map, else nothing when removed, else `base`.
  std::optional<EntryView> get(std::string_view term) const;
  // The number of visible terms.
  size_t len() const;
  // Whether a term of a shard map counts in `fresh`.
  bool hidden_in_base(std::string_view term) const;
  // Recomputes `fresh` after `base` or `removed` changed wholesale.
  void recount_fresh();
};

// What one text contributes: its distinct terms in order of first occurrence, each term's
// shard, and the components to add to it (sorted by dim, distinct dims).
struct TextUpdate {
  std::vector<std::string> terms;
  std::vector<uint16_t> shards;
  // Term i's components are comps[starts[i] .. starts[i + 1]): one buffer for the whole text.
  std::vector<Comp> comps;
  std::vector<uint32_t> starts{0};

  std::span<const Comp> update(size_t i) const {
    return std::span<const Comp>(comps).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// Up to three (term, cosine) neighbours, best first.
using Neighbours = std::vector<std::pair<std::string, float>>;

struct Model {
  Vocab vocab;
  // Texts learned from over the model's life.
  uint64_t texts = 0;
  size_t cap = kDefaultCap;
  // The model file this process last opened or wrote, and its text count: a save adopts the
  // file on disk whenever it is another one.
  std::optional<FileIdentity> disk_identity;
  uint64_t disk_texts = 0;

  // Writes the model to `path` (adopting first a file another process wrote there) and makes
  // the written file the new base with an empty overlay. On error the model is unchanged but
  // for an adoption. With a seen-list (embed/rindex_seen.h), under its lock: the list is settled
  // with the mark of the file on disk, `learned` is appended to it, and the file is written with
  // the list's new length as its mark.
  struct SeenUpdate {
    std::string list_path;
    std::span<const std::array<uint8_t, 16>> learned;
  };
  Status save_snapshot(const std::string& path, const SeenUpdate* seen = nullptr);

  // Observation (rindex_observe.cc).
  void apply_batch(std::vector<TextUpdate> updates);
  void enforce_cap();
  // Removes the terms, listed by shard, from the model (from the overlay, and hidden in
  // `base`), the shards in parallel. A term may be a view of the overlay's own key.
  void drop_terms(const std::array<std::vector<std::string_view>, kShardCount>& terms);

  // Query expansion's neighbour scan (rindex_expand.cc): for each term, the other terms whose
  // context vectors have a cosine of at least 0.35 with its own, best three first.
  std::vector<Neighbours> nearest_many(std::span<const std::string> terms) const;
};

}  // namespace korvane::embed
