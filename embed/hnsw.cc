/*
 * Loads and checks a stored HNSW graph and runs the best-first search of one of its levels. load
 * reads the file and hands the bytes to parse, which checks the header, each node's level lists
 * and every neighbour id, then checks that each neighbour listed at a level has a list at that
 * level. search_layer takes a per-thread HnswVisited whose generation counter stands in for
 * clearing, plus two heaps: a min-heap of candidates still to expand and a max-heap of the best ef
 * results. Distances are 1 minus the dot product, ordered by IEEE total order with node id
 * breaking ties.
 */
#include "embed/hnsw.h"

#include <algorithm>
#include <queue>

#include "core/file_util.h"
#include "embed/dot_kernels.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

struct Scored {
  float dist;
  uint32_t node;
};
// Total order on (distance, node).
inline bool scored_less(const Scored& a, const Scored& b) {
  // Comparing total-order keys instead of floats keeps the heaps' order strict even for NaN, and
  // puts -0.0 before +0.0.
  int32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
  return ka != kb ? ka < kb : a.node < b.node;
}

// Bounds the stack array of fresh neighbours: a list is handled in chunks of 64.
constexpr size_t kBatch = 64;
// At most 8 cache lines of 64 bytes (512 bytes, the first 128 floats) are prefetched per vector.
constexpr size_t kPrefetchLines = 8;

}  // namespace

Result<Hnsw> Hnsw::load(const std::string& path) {
  auto bytes = read_file(path);
  // The read error keeps its kind, and "read <path>" becomes its message, as the tests check.
  if (!bytes.ok()) return std::move(bytes).error().context("read " + path);
  return parse(as_bytes(*bytes), path);
}

Result<Hnsw> Hnsw::parse(std::span<const uint8_t> b, const std::string& path) {
  auto corrupt = [&] { return Error::invalid_data(path + ": corrupt .vrhnsw file"); };
  // Fewer than 8 bytes cannot hold the magic, so this is reported as corrupt rather than as bad
  // magic.
  if (b.size() < 8) return corrupt();
  static constexpr uint8_t kMagic[8] = {'V', 'R', 'H', 'N', 'S', 'W', '1', 0};
  if (!std::equal(kMagic, kMagic + 8, b.data())) return Error::invalid_data("bad .vrhnsw magic");
  // The header is 24 bytes: the magic, the node count at 8, two words at 12 and 16 kept unchecked,
  // and the entry at 20.
  if (b.size() < 24) return corrupt();
  Hnsw g;
  uint32_t n = load_u32_le(b.data() + 8);
  g.word12_ = load_u32_le(b.data() + 12);
  g.word16_ = load_u32_le(b.data() + 16);
  uint32_t entry = load_u32_le(b.data() + 20);
  // The entry is checked only for a non-empty graph; an empty one takes any entry and leaves
  // entry_point_ unset.
  if (n > 0 && entry >= n) return Error::invalid_data("entry_point out of range");
  if (n > 0) g.entry_point_ = entry;
  size_t pos = 24;
  // A node record takes at least 5 bytes: a damaged count cannot reserve beyond the file.
  g.nodes_.reserve(std::min<uint64_t>(n, (b.size() - pos) / 5));
  for (uint32_t i = 0; i < n; ++i) {
    if (pos >= b.size()) return corrupt();
    // One byte holds the top level; a node has top + 1 lists, so the cap of 64 allows 65.
    uint32_t top = b[pos++];
    if (top > kLevelCap)
      return Error::invalid_data("level " + std::to_string(top) + " exceeds cap");
    std::vector<std::vector<uint32_t>> levels(top + 1);
    for (uint32_t l = 0; l <= top; ++l) {
      // Comparing against the bytes remaining, not pos + 4, keeps the check free of overflow.
      if (b.size() - pos < 4) return corrupt();
      uint64_t c = load_u32_le(b.data() + pos);
      pos += 4;
      // The count is checked against the whole ids left, so 4 * c never runs past the buffer; a
      // count of 0x7FFFFFFF is refused here.
      if (c > (b.size() - pos) / 4) return corrupt();
      levels[l].resize(c);
      for (uint64_t j = 0; j < c; ++j) {
        uint32_t id = load_u32_le(b.data() + pos + 4 * j);
        // Ids of nodes not yet read are allowed, since n is already known.
        if (id >= n) return Error::invalid_data("neighbor id out of range");
        levels[l][j] = id;
      }
      pos += 4 * c;
    }
    g.nodes_.push_back(std::move(levels));
  }
  if (pos != b.size()) return Error::invalid_data("trailing bytes in .vrhnsw");
  // This runs as a second pass because a neighbour may come later in the file; level 0 is skipped
  // because every node has a level-0 list.
  for (uint32_t i = 0; i < n; ++i) {
    for (size_t l = 1; l < g.nodes_[i].size(); ++l) {
      for (uint32_t u : g.nodes_[i][l]) {
        if (g.nodes_[u].size() <= l) {
          return Error::invalid_data("neighbor " + std::to_string(u) + " has no level " +
                                     std::to_string(l));
        }
      }
    }
  }
  return g;
}

HnswVisited& HnswVisited::for_this_thread() {
  thread_local HnswVisited visited;
  return visited;
}

std::vector<std::pair<float, uint32_t>> Hnsw::search_layer(std::span<const float> query,
                                                           const float* vectors, uint32_t entry,
                                                           size_t ef, size_t level,
                                                           HnswVisited& visited) const {
  ef = std::max<size_t>(ef, 1);
  // New marks start at 0, which no generation in use equals.
  visited.reserve_nodes(nodes_.size());
  // When the counter wraps to 0, every mark is zeroed and counting restarts at 1, so marks left
  // from earlier searches can never equal the current generation.
  if (++visited.generation == 0) {
    std::fill(visited.marks.begin(), visited.marks.end(), 0);
    visited.generation = 1;
  }
  const uint32_t gen = visited.generation;
  const size_t s = query.size();
  auto distance = [&](uint32_t v) {
    return 1.0f - dot_f32(query.data(), vectors + size_t(v) * s, s);
  };
  // priority_queue puts its greatest element on top, so min_first reverses the order: cand pops
  // its nearest node first, while res keeps its worst result on top, ready for eviction.
  auto min_first = [](const Scored& a, const Scored& b) { return scored_less(b, a); };
  auto max_first = [](const Scored& a, const Scored& b) { return scored_less(a, b); };
  std::priority_queue<Scored, std::vector<Scored>, decltype(min_first)> cand(min_first);
  std::priority_queue<Scored, std::vector<Scored>, decltype(max_first)> res(max_first);
  visited.marks[entry] = gen;
  Scored e{distance(entry), entry};
  cand.push(e);
  res.push(e);
  while (!cand.empty()) {
    Scored c = cand.top();
    cand.pop();
    // The search ends once res is full and the nearest candidate left is farther than the worst
    // result kept.
    if (res.size() >= ef && c.dist > res.top().dist) break;
    if (level >= nodes_[c.node].size()) continue;  // refused at load; kept safe regardless
    // The unvisited neighbours are marked and their vectors prefetched a batch at a time before
    // any distance is computed: the vectors lie far apart in memory, and marking does not
    // depend on distances, so the outcome is that of taking the neighbours one by one.
    const std::vector<uint32_t>& list = nodes_[c.node][level];
    for (size_t from = 0; from < list.size(); from += kBatch) {
      uint32_t fresh[kBatch];
      size_t n_fresh = 0;
      for (size_t j = from; j < std::min(list.size(), from + kBatch); ++j) {
        uint32_t u = list[j];
        // A node is marked when first seen, even if it is not admitted, so one search never scores
        // it twice.
        if (visited.marks[u] == gen) continue;
        visited.marks[u] = gen;
        fresh[n_fresh++] = u;
        const char* v = reinterpret_cast<const char*>(vectors + size_t(u) * s);
        // The prefetch stops at the vector's byte length: for 24 floats (96 bytes) only 2 lines
        // are fetched.
        for (size_t line = 0; line < kPrefetchLines && line * 64 < s * 4; ++line) {
          __builtin_prefetch(v + line * 64);
        }
      }
      for (size_t j = 0; j < n_fresh; ++j) {
        uint32_t u = fresh[j];
        float d = distance(u);
        // A node is admitted only if there is room or it is strictly nearer than the worst result;
        // it then joins both heaps, and the overflow pop keeps res at ef entries.
        if (res.size() < ef || d < res.top().dist) {
          cand.push({d, u});
          res.push({d, u});
          if (res.size() > ef) res.pop();
        }
      }
    }
  }
  std::vector<std::pair<float, uint32_t>> out;
  out.reserve(res.size());
  while (!res.empty()) {
    out.emplace_back(res.top().dist, res.top().node);
    res.pop();
  }
  // res yields its worst result first, so reversing gives ascending distance with the lower id
  // first on ties.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace korvane::embed
