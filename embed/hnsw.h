// A read-only HNSW graph beside a model's base vector segment (`<model>.vrhnsw`): node i is row i
// of the segment. The program only reads such graphs; layout in docs/vector_segments.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "types/result.h"

namespace korvane::embed {

// Visited marks shared by level searches: a node is visited when its mark equals the current
// generation, and every level search starts a new generation, so one set serves query after
// query without being cleared (marks are reset only when the generation wraps round).
struct HnswVisited {
  std::vector<uint32_t> marks;
  uint32_t generation = 0;
  HnswVisited() = default;
  explicit HnswVisited(size_t nodes) : marks(nodes, 0) {}
  // Makes room for `nodes` marks; marks added are 0, below every generation in use.
  void reserve_nodes(size_t nodes) {
    if (marks.size() < nodes) marks.resize(nodes, 0);
  }
  // The calling thread's set, kept for the thread's lifetime (one query at a time per thread).
  static HnswVisited& for_this_thread();
};

class Hnsw {
 public:
  static constexpr uint32_t kLevelCap = 64;

  // Reads and checks the whole file. Besides the layout checks, a graph whose node lists a
  // neighbour at a level above that neighbour's top level is refused: the search could not
  // follow it.
  static Result<Hnsw> load(const std::string& path);
  // The same over bytes already read; `path` names them in messages.
  static Result<Hnsw> parse(std::span<const uint8_t> bytes, const std::string& path);

  // Best-first search of one level from `entry`, keeping max(ef, 1) results, sorted by
  // ascending distance (1 - dot product), ties by node id. `vectors` holds node i's vector at
  // i × query.size(); the caller checked it holds node_count() vectors.
  std::vector<std::pair<float, uint32_t>> search_layer(std::span<const float> query,
                                                       const float* vectors, uint32_t entry,
                                                       size_t ef, size_t level,
                                                       HnswVisited& visited) const;

  size_t node_count() const { return nodes_.size(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  // The node's top level (its number of lists minus one).
  size_t top_level(uint32_t node) const { return nodes_[node].size() - 1; }
  const std::vector<uint32_t>& neighbours(uint32_t node, size_t level) const {
    return nodes_[node][level];
  }
  std::pair<uint32_t, uint32_t> header_words() const { return {word12_, word16_}; }

 private:
  std::vector<std::vector<std::vector<uint32_t>>> nodes_;
  uint32_t word12_ = 0;
  uint32_t word16_ = 0;
  std::optional<uint32_t> entry_point_;
};

// Maps an f32 to a signed key whose order is the IEEE total order (-0.0 before +0.0).
inline int32_t total_order_key(float f) {
  int32_t i;
  __builtin_memcpy(&i, &f, 4);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}

}  // namespace korvane::embed
